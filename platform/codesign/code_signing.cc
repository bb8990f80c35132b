/*
 * Builds code objects over open files and checks their signatures, reading every check through the
 * descriptor taken when the Code was made. Validation runs from read_trailer (the footer, then the
 * body) through check_program_file (the hash of the bytes before the trailer, then the Ed25519
 * signature) to static_code_check_validity, which adds the bundle walk and the requirement.
 * Process lookups go through /proc/PID/exe and first try programs kept open by keep_programs_open.
 * The kept list is the only state the calls share, and one mutex guards it. A process descriptor
 * that polls readable shows that its process has ended, which tells whether a pid still names the
 * process it did.
 */
#include "platform/codesign/code_signing.h"

#include <optional>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/sha256.h"
#include "platform/codesign/trusted_anchor_key.h"

namespace pellora::platform::codesign {

namespace fs = std::filesystem;

namespace {

// A bundle walk stops here: a directory that large is not a program bundle.
constexpr size_t MAX_BUNDLE_ENTRIES = 65536;
// Hashing reads at most 64 KiB at a time, so a 150000-byte program takes reads of 65536, 65536 and
// 18928 bytes.
constexpr size_t READ_CHUNK_BYTES = 1 << 16;

// The build's single anchor, made from the bytes in trusted_anchor_key.h; is_trusted_anchor and
// trusted_anchor_keys both read this array.
const PublicKey TRUSTED_ANCHORS[] = {PublicKey{TRUSTED_ANCHOR_PUBLIC_KEY_BYTES}};

// Verifies in one shot with no digest named, since Ed25519 works over the whole message itself;
// any OpenSSL failure, from the key import on, yields false, and both objects are freed on every
// path.
bool verify_ed25519(const PublicKey& key, std::span<const uint8_t> message, const SignatureBytes& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  // An empty message may come as a null pointer, which OpenSSL need not accept.
  static constexpr uint8_t NO_BYTES[1] = {0};
  const uint8_t* bytes = message.empty() ? NO_BYTES : message.data();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), bytes, message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Compares every key byte; an untrusted key affects only requirements, never whether a signature
// is valid.
bool is_trusted_anchor(const PublicKey& key) {
  return std::any_of(std::begin(TRUSTED_ANCHORS), std::end(TRUSTED_ANCHORS),
                     [&](const PublicKey& anchor) { return anchor == key; });
}

// Reads the trailer of an open program file without checking the signature. STATUS_UNSIGNED when there is none.
OSStatus read_trailer(int fd, SignatureTrailer* trailer, uint64_t* program_bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) return STATUS_IO_FAILED;
  if (!S_ISREG(st.st_mode)) return STATUS_STATIC_CODE_NOT_FOUND;
  const auto file_size = static_cast<uint64_t>(st.st_size);
  // A file shorter than the footer cannot carry one, so an empty file reads as unsigned rather
  // than malformed.
  if (file_size < FOOTER_BYTES) return STATUS_UNSIGNED;
  std::array<uint8_t, FOOTER_BYTES> footer;
  if (!read_exact_at(fd, footer.data(), footer.size(), file_size - FOOTER_BYTES)) return STATUS_IO_FAILED;
  // parse_footer gets the file size so it can place the body relative to the end; up to here the
  // footer's state alone decides the status.
  FooterInfo info = parse_footer(footer, file_size);
  switch (info.state) {
    case FooterState::kAbsent: return STATUS_UNSIGNED;
    case FooterState::kUnsupportedVersion: return STATUS_SIGNATURE_UNSUPPORTED;
    case FooterState::kMalformed: return STATUS_SIGNATURE_FAILED;
    case FooterState::kPresent: break;
  }
  // The body is read only after the footer was accepted, at the offset and length the footer gave.
  std::vector<uint8_t> body(info.body_length);
  if (!read_exact_at(fd, body.data(), body.size(), info.body_offset)) return STATUS_IO_FAILED;
  auto parsed = parse_body(body);
  if (!parsed) return STATUS_SIGNATURE_FAILED;
  *trailer = std::move(*parsed);
  *program_bytes = info.body_offset;
  return STATUS_OK;
}

// Validates one open program file: the trailer must parse, the SHA-256 of the bytes before it must
// equal the recorded code-directory hash, and the signature must verify over
// signed_message(trailer) with the key the trailer names. Only then are the identifiers and anchor
// trust copied into facts, so facts is left untouched by any failure.
OSStatus check_program_file(int fd, SignerFacts* facts) {
  SignatureTrailer trailer;
  uint64_t program_bytes = 0;
  if (OSStatus status = read_trailer(fd, &trailer, &program_bytes); status != STATUS_OK) return status;

  Sha256 hasher;
  std::vector<uint8_t> chunk(READ_CHUNK_BYTES);
  // Reads from offset 0 up to program_bytes; an empty program skips the loop and hashes zero
  // bytes.
  for (uint64_t offset = 0; offset < program_bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), program_bytes - offset));
    if (!read_exact_at(fd, chunk.data(), n, offset)) return STATUS_IO_FAILED;
    hasher.update(std::span<const uint8_t>(chunk.data(), n));
    offset += n;
  }
  // A digest that could not be made (no memory) leaves the code unchecked, never taken as valid.
  const std::optional<Sha256Digest> digest = hasher.finish();
  if (!digest) return STATUS_IO_FAILED;
  // The hash is checked before the signature, so altered program bytes fail here even when the
  // trailer itself is intact.
  if (!std::equal(trailer.code_directory_hash.begin(), trailer.code_directory_hash.end(), digest->begin())) {
    return STATUS_SIGNATURE_FAILED;
  }
  if (!verify_ed25519(trailer.signer_public_key, signed_message(trailer), trailer.signature)) {
    return STATUS_SIGNATURE_FAILED;
  }
  facts->identifier = std::move(trailer.identifier);
  facts->team_identifier = std::move(trailer.team_identifier);
  // An untrusted key still gives a valid signature; the flag only lets a requirement such as
  // anchor apple generic tell trusted signers apart.
  facts->anchor_trusted = is_trusted_anchor(trailer.signer_public_key);
  return STATUS_OK;
}

// True when root's components are a prefix of path's, each compared whole: /a/b is inside /a,
// /a/bc is not, and /a is inside itself. Both paths given here come from fs::canonical, so no ..
// components remain.
bool inside(const fs::path& path, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// Walks the bundle only when one of the two flags asks for it; without them the bundle's other
// files are never looked at.
OSStatus check_bundle_contents(const Code& code, uint32_t flags) {
  if ((flags & (CHECK_NESTED_CODE | RESTRICT_SYMLINKS)) == 0) return STATUS_OK;
  std::error_code ec;
  // The root is made canonical so that it compares component by component with canonical link
  // targets.
  const fs::path root = fs::canonical(code.bundle_path(), ec);
  if (ec) return STATUS_BAD_BUNDLE_FORMAT;
  struct stat main_stat;
  // The main program's device and inode let the walk skip it, since the caller has checked it
  // already.
  if (fstat(code.fd(), &main_stat) != 0) return STATUS_IO_FAILED;

  size_t entries = 0;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return STATUS_BAD_BUNDLE_FORMAT;
  for (; it != end; it.increment(ec)) {
    if (ec) return STATUS_BAD_BUNDLE_FORMAT;
    // Directories and links count as entries too; the 65537th entry ends the walk with a format
    // error.
    if (++entries > MAX_BUNDLE_ENTRIES) return STATUS_BAD_BUNDLE_FORMAT;
    const fs::path& path = it->path();
    // symlink_status describes the link itself, so a link is never taken for the file it points
    // to.
    fs::file_status status = it->symlink_status(ec);
    if (ec) return STATUS_BAD_BUNDLE_FORMAT;
    if (fs::is_symlink(status)) {
      if (flags & RESTRICT_SYMLINKS) {
        // A dangling link makes canonical fail, and that error counts as leaving the bundle as
        // well.
        const fs::path target = fs::canonical(path, ec);
        if (ec || !inside(target, root)) return STATUS_SYMLINK_LEAVES_BUNDLE;
      }
      continue;
    }
    if (!(flags & CHECK_NESTED_CODE) || !fs::is_regular_file(status)) continue;
    // Only regular files with at least one execute bit count as nested code; data files are
    // skipped.
    if ((status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) ==
        fs::perms::none) {
      continue;
    }
    // O_NOFOLLOW makes the open fail if the last component has become a symbolic link since it was
    // listed, which is reported as bad nested code.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return STATUS_BAD_NESTED_CODE;
    struct stat st;
    bool is_main = fstat(fd, &st) == 0 && st.st_dev == main_stat.st_dev && st.st_ino == main_stat.st_ino;
    SignerFacts ignored;
    // A nested program needs only a valid signature of its own; its signer facts are discarded, so
    // neither anchor trust nor the requirement applies to it.
    OSStatus nested = is_main ? STATUS_OK : check_program_file(fd, &ignored);
    close(fd);
    if (nested != STATUS_OK) return STATUS_BAD_NESTED_CODE;
  }
  return STATUS_OK;
}

// An open descriptor of the regular file at path, or -1.
int open_program(const char* path) {
  // The type is checked on the opened descriptor, so it is the file actually opened that must be
  // regular; a directory or device gives -1.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

#ifdef SO_PEERPIDFD
static_assert(PEER_PROCESS_DESCRIPTOR_OPTION == SO_PEERPIDFD);
#endif

// A program opened while files could still be opened, with the process that runs it.
struct KeptProgram {
  pid_t pid;
  int process_fd;  // a descriptor of the process itself (-1 for this process)
  int program_fd;
};
std::mutex kept_programs_lock;
std::vector<KeptProgram>& kept_programs() {
  // Allocated once and never destroyed, so the list stays usable even while static objects are
  // torn down.
  static std::vector<KeptProgram>* const kept = new std::vector<KeptProgram>;
  return *kept;
}

// A process descriptor becomes readable when its process ends; a zero-timeout poll with no event
// means still running, and a poll error also counts as ended.
bool still_running(int process_fd) {
  pollfd ended{.fd = process_fd, .events = POLLIN, .revents = 0};
  return poll(&ended, 1, 0) == 0;
}

// A new descriptor of the program kept for pid, or -1. A kept process that has ended no longer
// counts: its pid may name another process by now.
int duplicate_kept_program(pid_t pid) {
  const std::lock_guard<std::mutex> lock(kept_programs_lock);
  for (const KeptProgram& kept : kept_programs()) {
    if (kept.pid != pid) continue;
    // The first entry for the pid decides; this process has no process descriptor and is always
    // taken as running.
    if (kept.process_fd >= 0 && !still_running(kept.process_fd)) return -1;
    // Hands out a duplicate so the Code can close its own copy while the kept descriptor stays
    // open for later lookups.
    return fcntl(kept.program_fd, F_DUPFD_CLOEXEC, 0);
  }
  return -1;
}

// Wraps the descriptor in a Code, or returns the caller's status for -1, so each entry point
// reports its own not-found status.
OSStatus make_code(int fd, std::string bundle_path, std::unique_ptr<Code>* out, OSStatus missing) {
  if (fd < 0) return missing;
  *out = std::make_unique<Code>(fd, std::move(bundle_path));
  return STATUS_OK;
}

}  // namespace

Code::~Code() {
  if (fd_ >= 0) close(fd_);
}

std::span<const PublicKey> trusted_anchor_keys() { return TRUSTED_ANCHORS; }

// Only default flags are accepted; out is written only on success, so a text that fails to parse
// leaves it as it was.
OSStatus requirement_create_with_string(std::string_view text, uint32_t flags, std::optional<Requirement>* out) {
  if (flags != FLAGS_DEFAULT) return STATUS_INVALID_FLAGS;
  auto requirement = Requirement::parse(text);
  if (!requirement) return STATUS_REQUIREMENT_INVALID;
  *out = std::move(*requirement);
  return STATUS_OK;
}

OSStatus code_copy_self(uint32_t flags, std::unique_ptr<Code>* out) {
  if (flags != FLAGS_DEFAULT) return STATUS_INVALID_FLAGS;
  return code_for_process(getpid(), out);
}

// Pids of 0 and below are refused before any lookup.
OSStatus code_for_process(pid_t pid, std::unique_ptr<Code>* out) {
  if (pid <= 0) return STATUS_NO_SUCH_CODE;
  // A kept program stands for the file, which a sandboxed process may no longer open or even look at.
  if (int kept = duplicate_kept_program(pid); kept >= 0) return make_code(kept, {}, out, STATUS_NO_SUCH_CODE);
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  return make_code(open_program(path.c_str()), {}, out, STATUS_NO_SUCH_CODE);
}

// The ucred must come back whole; a short answer, or a descriptor that is not a socket, gives
// NO_SUCH_CODE.
OSStatus code_for_peer_socket(int socket_fd, std::unique_ptr<Code>* out) {
  struct ucred cred{};
  socklen_t length = sizeof(cred);
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
    return STATUS_NO_SUCH_CODE;
  }
  // The pid alone may name another process by the time its program is opened, if the peer has gone
  // and the number was reused. Where the kernel hands out a descriptor of the peer process itself, a
  // peer that is still running after its program was opened proves the number still names it.
  int pidfd = -1;
  length = sizeof pidfd;
  // Any failure here, including a kernel without the option, leaves pidfd at -1, and the pid alone
  // is used.
  if (getsockopt(socket_fd, SOL_SOCKET, PEER_PROCESS_DESCRIPTOR_OPTION, &pidfd, &length) != 0 ||
      length != sizeof pidfd) {
    pidfd = -1;
  }
  OSStatus status = code_for_process(cred.pid, out);
  if (pidfd >= 0) {
    // The running check comes after the program was opened: if the peer still runs now, the pid
    // still named it when its file was opened.
    if (status == STATUS_OK && !still_running(pidfd)) {
      out->reset();
      status = STATUS_NO_SUCH_CODE;
    }
    close(pidfd);
  }
  return status;
}

// Stops at the first pid that cannot be kept and returns NO_SUCH_CODE, leaving the programs kept
// for earlier pids in the list. A pid given twice gets two entries, and only the first is ever
// found.
OSStatus keep_programs_open(std::span<const pid_t> pids) {
  for (pid_t pid : pids) {
    const bool self = pid == 0 || pid == getpid();
    // 0 is stored as the real pid, so lookups by getpid() match it.
    KeptProgram kept{.pid = self ? getpid() : pid, .process_fd = -1, .program_fd = -1};
    if (!self) {
      // Taken before the program is opened: if the process is still running afterwards, the
      // program opened is its own.
      kept.process_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (kept.process_fd < 0) return STATUS_NO_SUCH_CODE;
    }
    kept.program_fd = open_program(("/proc/" + std::to_string(kept.pid) + "/exe").c_str());
    // If another process has ended by now, the program opened is not proven to be its own, so both
    // descriptors are closed and nothing is kept.
    if (kept.program_fd < 0 || (!self && !still_running(kept.process_fd))) {
      if (kept.program_fd >= 0) close(kept.program_fd);
      if (kept.process_fd >= 0) close(kept.process_fd);
      return STATUS_NO_SUCH_CODE;
    }
    const std::lock_guard<std::mutex> lock(kept_programs_lock);
    kept_programs().push_back(kept);
  }
  return STATUS_OK;
}

// A path with an embedded NUL would be cut short by c_str and name another file, so it is refused
// along with the empty path.
OSStatus static_code_create_with_path(std::string_view path, uint32_t flags, std::unique_ptr<Code>* out) {
  if (flags != FLAGS_DEFAULT) return STATUS_INVALID_FLAGS;
  if (path.empty() || path.find('\0') != std::string_view::npos) return STATUS_STATIC_CODE_NOT_FOUND;
  const std::string text(path);
  struct stat st;
  // stat follows links, so a link to a program or a bundle is taken as what it points to.
  if (stat(text.c_str(), &st) != 0) return STATUS_STATIC_CODE_NOT_FOUND;
  if (S_ISREG(st.st_mode)) return make_code(open_program(text.c_str()), {}, out, STATUS_STATIC_CODE_NOT_FOUND);
  if (!S_ISDIR(st.st_mode)) return STATUS_STATIC_CODE_NOT_FOUND;

  const fs::path bundle(text);
  // A trailing slash leaves an empty filename, so the name comes from the parent: for
  // dir/Tool.xpc/ the name is Tool.xpc, its stem Tool, and the main program
  // dir/Tool.xpc/Contents/MacOS/Tool.
  fs::path name = bundle.filename().empty() ? bundle.parent_path().filename() : bundle.filename();
  const fs::path main_program = bundle / "Contents" / "MacOS" / name.stem();
  // A directory with no name, such as the root, has no main program to look for.
  if (name.stem().empty()) return STATUS_BAD_BUNDLE_FORMAT;
  // A missing or non-regular main program is a bad bundle rather than missing code, since the
  // directory itself exists.
  return make_code(open_program(main_program.c_str()), text, out, STATUS_BAD_BUNDLE_FORMAT);
}

// The main program's signature is checked first, then the bundle walk, then the requirement, so
// REQUIREMENT_FAILED only ever comes back for code that passed every other check.
OSStatus static_code_check_validity(const StaticCode& code, uint32_t flags, const Requirement* requirement) {
  if ((flags & ~SUPPORTED_VALIDITY_FLAGS) != 0) return STATUS_INVALID_FLAGS;
  SignerFacts facts;
  if (OSStatus status = check_program_file(code.fd(), &facts); status != STATUS_OK) return status;
  if (!code.bundle_path().empty()) {
    if (OSStatus status = check_bundle_contents(code, flags); status != STATUS_OK) return status;
  }
  if (requirement != nullptr && !requirement->holds_for(facts)) return STATUS_REQUIREMENT_FAILED;
  return STATUS_OK;
}

// Running code accepts only default flags, so the bundle flags apply to static checks alone.
OSStatus code_check_validity(const Code& code, uint32_t flags, const Requirement* requirement) {
  if (flags != FLAGS_DEFAULT) return STATUS_INVALID_FLAGS;
  return static_code_check_validity(code, flags, requirement);
}

// Reads the trailer without hashing or verifying, so the identifiers and hash reported need not
// match the file's bytes.
OSStatus code_copy_signing_information(const StaticCode& code, uint32_t flags, SigningInformation* out) {
  if (flags != FLAGS_DEFAULT) return STATUS_INVALID_FLAGS;
  SignatureTrailer trailer;
  uint64_t program_bytes = 0;
  OSStatus status = read_trailer(code.fd(), &trailer, &program_bytes);
  if (status == STATUS_UNSIGNED) {
    *out = SigningInformation{};
    return STATUS_OK;
  }
  if (status != STATUS_OK) return status;
  out->identifier = std::move(trailer.identifier);
  out->team_identifier = std::move(trailer.team_identifier);
  // The recorded hash is reported as it stands, not recomputed from the file.
  out->unique = trailer.code_directory_hash;
  return STATUS_OK;
}

}  // namespace pellora::platform::codesign
