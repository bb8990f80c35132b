/*
 * Makes and stores Ed25519 keys through OpenSSL's EVP interface and signs program files by
 * appending an encoded trailer. SigningKey owns one EVP_PKEY, freeing it on destruction and
 * handing it over on move. generate or load_pem produces a key and write_pem saves both halves.
 * sign_program_file uses public_key and sign: it drops any readable trailer, hashes the remaining
 * bytes, signs the filled trailer, then writes program plus trailer to a temporary file that is
 * renamed over the output.
 */
#include "platform/codesign/signer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/sha256.h"

namespace pellora::platform::codesign {

namespace {

EVP_PKEY* as_pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

// Reads errno when called, so it must run before any later call that could change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loops because write may accept fewer bytes than asked; EINTR retries, and any other failure or a
// zero-byte write returns false rather than spinning.
bool write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Closes its descriptor when the scope ends, so every early return in sign_program_file releases
// the input and the temporary output.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this check a self-move would free the key and then keep the freed pointer; the
  // moved-from object is left null, which EVP_PKEY_free accepts.
  if (this != &other) {
    EVP_PKEY_free(as_pkey(key_));
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

SigningKey::~SigningKey() { EVP_PKEY_free(as_pkey(key_)); }

Result<SigningKey> SigningKey::generate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  // Short-circuiting runs keygen only after the context and init succeed; the context is freed on
  // every path.
  bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return make_error("Ed25519 key generation failed");
  return SigningKey(key);
}

Result<SigningKey> SigningKey::load_pem(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return make_error(errno_text("cannot open private key " + path));
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) return make_error("not a PEM private key: " + path);
  // No SigningKey owns the key yet, so it is freed here before refusing a non-Ed25519 key.
  if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return make_error("not an Ed25519 private key: " + path);
  }
  return SigningKey(key);
}

Status SigningKey::write_pem(const std::string& private_path, const std::string& public_path) const {
  // O_EXCL fails when the private file already exists, and mode 0600 is set at creation, so the
  // key is never written into a more open file.
  int fd = open(private_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(errno_text("cannot create private key " + private_path));
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    // fdopen failed, so the descriptor is still ours to close; once it succeeds, fclose closes it.
    close(fd);
    return make_error(errno_text("cannot write private key " + private_path));
  }
  bool ok = PEM_write_PrivateKey(file, as_pkey(key_), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose runs even after a failed write, and a failed final flush also counts as failure.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) return make_error("cannot write private key " + private_path);

  file = std::fopen(public_path.c_str(), "wb");
  // The private key file written above stays on disk if the public key cannot be written.
  if (file == nullptr) return make_error(errno_text("cannot create public key " + public_path));
  ok = PEM_write_PUBKEY(file, as_pkey(key_)) == 1;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) return make_error("cannot write public key " + public_path);
  return Status::success();
}

PublicKey SigningKey::public_key() const {
  PublicKey out{};
  size_t length = out.size();
  // An Ed25519 key always has a 32-byte public half; anything else would be a broken library.
  if (EVP_PKEY_get_raw_public_key(as_pkey(key_), out.data(), &length) != 1 || length != out.size()) std::abort();
  return out;
}

// Ed25519 signs the whole message in one call, so no digest is passed to the init step.
Result<SignatureBytes> SigningKey::sign(std::span<const uint8_t> message) const {
  SignatureBytes out{};
  size_t length = out.size();
  // An empty message may come as a null pointer, which OpenSSL need not accept.
  static constexpr uint8_t NO_BYTES[1] = {0};
  const uint8_t* bytes = message.empty() ? NO_BYTES : message.data();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, as_pkey(key_)) == 1 &&
            EVP_DigestSign(ctx, out.data(), &length, bytes, message.size()) == 1 && length == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) return make_error("Ed25519 signing failed");
  return out;
}

Result<PublicKey> load_public_key_pem(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return make_error(errno_text("cannot open public key " + path));
  EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) return make_error("not a PEM public key: " + path);
  PublicKey out{};
  size_t length = out.size();
  bool ok = EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
            EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size();
  // The key is freed whether or not the type and length checks pass.
  EVP_PKEY_free(key);
  if (!ok) return make_error("not an Ed25519 public key: " + path);
  return out;
}

Status sign_program_file(const std::string& input_path, const std::string& output_path,
                         std::string_view identifier, std::string_view team_identifier, const SigningKey& key) {
  if (!valid_identifier_text(identifier)) return make_error("the identifier must be 1 to 255 printable bytes without a quotation mark");
  if (!valid_team_text(team_identifier)) return make_error("the team must be at most 64 printable bytes without a quotation mark");

  Fd input{open(input_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (input.fd < 0) return make_error(errno_text("cannot open " + input_path));
  struct stat st;
  // Checked on the open descriptor, so the file tested is the file read.
  if (fstat(input.fd, &st) != 0 || !S_ISREG(st.st_mode)) return make_error("not a regular file: " + input_path);
  const auto file_size = static_cast<uint64_t>(st.st_size);

  // A program that is already signed is signed again over its unsigned bytes.
  uint64_t program_bytes = file_size;
  // A file shorter than FOOTER_BYTES cannot hold a footer and is signed whole; for a 1200-byte
  // file whose footer reports body_offset 1000, only bytes 0 to 999 are read and signed again.
  if (file_size >= FOOTER_BYTES) {
    std::array<uint8_t, FOOTER_BYTES> footer;
    if (!read_exact_at(input.fd, footer.data(), footer.size(), file_size - FOOTER_BYTES)) {
      return make_error(errno_text("cannot read " + input_path));
    }
    FooterInfo info = parse_footer(footer, file_size);
    if (info.state == FooterState::kPresent) {
      program_bytes = info.body_offset;
    } else if (info.state != FooterState::kAbsent) {
      return make_error("the program carries a signature trailer that cannot be read: " + input_path);
    }
  }
  std::vector<uint8_t> program(program_bytes);
  if (!read_exact_at(input.fd, program.data(), program.size(), 0)) return make_error(errno_text("cannot read " + input_path));

  SignatureTrailer trailer;
  trailer.identifier = identifier;
  trailer.team_identifier = team_identifier;
  const std::optional<Sha256Digest> digest = sha256(program);
  if (!digest) return make_error("cannot hash " + input_path);
  std::copy_n(digest->begin(), CODE_DIRECTORY_HASH_BYTES, trailer.code_directory_hash.begin());
  trailer.signer_public_key = key.public_key();
  // The signed message is built from the trailer after its other fields are set, and only then is
  // the signature stored in it.
  auto signature = key.sign(signed_message(trailer));
  if (!signature.ok()) return std::move(signature).take_error();
  trailer.signature = *signature;
  const std::vector<uint8_t> tail = encode_trailer(trailer);

  // mkostemp rewrites the XXXXXX in place, so temp_path holds the real name; it lies beside the
  // output so rename stays within one directory.
  std::string temp_path = output_path + ".signing-XXXXXX";
  Fd output{mkostemp(temp_path.data(), O_CLOEXEC)};
  if (output.fd < 0) return make_error(errno_text("cannot create a file beside " + output_path));
  bool ok = write_all(output.fd, program.data(), program.size()) && write_all(output.fd, tail.data(), tail.size()) &&
            fchmod(output.fd, st.st_mode & 07777) == 0 && fsync(output.fd) == 0;
  // rename replaces output_path in one step, and the program is already in memory, so input and
  // output may be the same path.
  if (ok) ok = rename(temp_path.c_str(), output_path.c_str()) == 0;
  if (!ok) {
    // The message is built before unlink so it reports the errno of the step that failed.
    std::string message = errno_text("cannot write " + output_path);
    unlink(temp_path.c_str());
    return make_error(std::move(message));
  }
  return Status::success();
}

}  // namespace pellora::platform::codesign
