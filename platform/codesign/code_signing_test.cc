/*
 * Tests the code-signing calls against programs signed inside a temporary directory with the
 * build's signing key, covering each status the calls return: valid, unsigned, damaged trailers,
 * requirement outcomes, bad flags, bundle walks and peer lookups. The fixture makes a fresh
 * directory for each test and removes it afterwards, and it skips its tests when the signing key
 * is not the trusted anchor. The peer test runs a signed copy of this very binary, which the
 * static initializer kPeerProbe turns into a socket client before any test starts.
 */
#include "platform/codesign/code_signing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/sha256.h"
#include "platform/codesign/signer.h"

namespace pellora::platform::codesign {
namespace {

namespace fs = std::filesystem;

// The environment variable that turns a started copy of this binary into the peer.
constexpr const char* kPeerEnv = "PELLORA_CODESIGN_TEST_PEER";

// Started again as a signed peer by PeerSocketFindsTheConnectedProgram: connect back, then wait for the test
// to hang up. It runs before any test so that the peer never enters the test runner.
[[maybe_unused]] const int kPeerProbe = [] {
  // Unset in a normal run, so the initializer returns at once and the tests run as usual.
  const char* socket_path = getenv(kPeerEnv);
  if (socket_path == nullptr) return 0;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path, sizeof(addr.sun_path) - 1);
  char byte = 'p';
  // Any failure to reach the listener exits with 3, which the waiting test reports as a bad exit
  // status.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || write(fd, &byte, 1) != 1) {
    _exit(3);
  }
  // Blocks until the test closes its end, so the peer stays alive while its code is looked up.
  while (read(fd, &byte, 1) > 0) {
  }
  // _exit leaves the peer without running static destructors or the test runner.
  _exit(0);
}();

// Reads the whole file; a missing file yields an empty vector.
std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncates, writes, then sets permissions; the default owner_all makes the file executable, which
// decides whether a bundle walk treats it as nested code.
void write_file(const fs::path& path, const std::vector<uint8_t>& bytes, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, perms);
}

class CodeSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so afterwards pattern names the new directory.
    char pattern[] = "/tmp/pellora-codesign-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto key = SigningKey::load_pem(PELLORA_TEST_SIGNING_KEY);
    ASSERT_TRUE(key.ok()) << key.error();
    anchor_.emplace(std::move(*key));
    const auto anchors = trusted_anchor_keys();
    // The tests expect signatures by this key to satisfy anchor apple generic, which holds only
    // for the build's anchors.
    if (std::find(anchors.begin(), anchors.end(), anchor_->public_key()) == anchors.end()) {
      GTEST_SKIP() << "the build signs with a key that is not its trusted anchor";
    }
    // A fresh key on each run, never an anchor, for signers whose signatures are valid but
    // untrusted.
    auto other = SigningKey::generate();
    ASSERT_TRUE(other.ok());
    untrusted_.emplace(std::move(*other));
    // 5000 bytes of (i*7+3) mod 256, starting 3, 10, 17, so the program is not uniform and a
    // change to any single byte alters its hash.
    for (int i = 0; i < 5000; ++i) program_.push_back(static_cast<uint8_t>(i * 7 + 3));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the fixture program and signs it in place, by default with the anchor key and the
  // identifier and team that kTeamRequirement asks for.
  fs::path signed_program(const std::string& name, const std::string& identifier = "com.example.tool",
                          const std::string& team = "K9TQWX2RZL", const SigningKey* key = nullptr) {
    const fs::path path = dir_ / name;
    write_file(path, program_);
    Status status = sign_program_file(path, path, identifier, team, key ? *key : *anchor_);
    EXPECT_TRUE(status.ok()) << status.error();
    return path;
  }

  // Takes the path a caller would: parse the optional requirement, create the static code, check
  // validity; a failure to create the code is returned as the check's status.
  static OSStatus check(const fs::path& path, const char* requirement_text = nullptr, uint32_t flags = 0) {
    std::optional<Requirement> requirement;
    if (requirement_text != nullptr) {
      EXPECT_EQ(requirement_create_with_string(requirement_text, 0, &requirement), STATUS_OK);
    }
    std::unique_ptr<StaticCode> code;
    if (OSStatus status = static_code_create_with_path(path.string(), 0, &code); status != STATUS_OK) return status;
    return static_code_check_validity(*code, flags, requirement ? &*requirement : nullptr);
  }

  fs::path dir_;
  std::optional<SigningKey> anchor_;
  std::optional<SigningKey> untrusted_;
  std::vector<uint8_t> program_;
};

// Holds only for a trusted anchor, team K9TQWX2RZL and identifier com.example.tool;
// RequirementOutcomesOfValidSignatures fails each part in turn.
constexpr const char* kTeamRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"K9TQWX2RZL\" and identifier \"com.example.tool\"";

TEST_F(CodeSigningTest, SignedProgramVerifiesAndReportsItsCodeDirectoryHash) {
  const fs::path path = signed_program("tool");
  EXPECT_EQ(check(path), STATUS_OK);
  EXPECT_EQ(check(path, kTeamRequirement), STATUS_OK);

  std::unique_ptr<StaticCode> code;
  ASSERT_EQ(static_code_create_with_path(path.string(), 0, &code), STATUS_OK);
  SigningInformation info;
  ASSERT_EQ(code_copy_signing_information(*code, 0, &info), STATUS_OK);
  EXPECT_EQ(info.identifier, "com.example.tool");
  EXPECT_EQ(info.team_identifier, "K9TQWX2RZL");
  // The unique hash must be the plain SHA-256 of the program bytes before the trailer.
  const Sha256Digest digest = sha256_or_throw(program_);
  ASSERT_TRUE(info.unique.has_value());
  EXPECT_TRUE(std::equal(info.unique->begin(), info.unique->end(), digest.begin()));

  // Signing again replaces the signature; the hash covers the same program bytes.
  ASSERT_TRUE(sign_program_file(path, path, "com.example.renamed", "K9TQWX2RZL", *anchor_).ok());
  SigningInformation again;
  ASSERT_EQ(static_code_create_with_path(path.string(), 0, &code), STATUS_OK);
  ASSERT_EQ(code_copy_signing_information(*code, 0, &again), STATUS_OK);
  EXPECT_EQ(again.identifier, "com.example.renamed");
  EXPECT_EQ(again.unique, info.unique);
  const std::vector<uint8_t> resigned = read_file(path);
  // The sum counts a two-byte field before each text, the 19-byte identifier and the 10-byte team,
  // then the hash, key, signature and footer; the file must be the 5000 program bytes plus exactly
  // this.
  const size_t trailer_bytes = 2 + std::strlen("com.example.renamed") + 2 + 10 + CODE_DIRECTORY_HASH_BYTES +
                               PUBLIC_KEY_BYTES + SIGNATURE_BYTES + FOOTER_BYTES;
  ASSERT_EQ(resigned.size(), program_.size() + trailer_bytes);
  EXPECT_TRUE(std::equal(program_.begin(), program_.end(), resigned.begin()));
}

TEST_F(CodeSigningTest, UnsignedProgramHasNoSigningInformation) {
  write_file(dir_ / "plain", program_);
  // An unsigned program fails validation, yet reading its signing information succeeds with
  // neither hash nor identifier.
  EXPECT_EQ(check(dir_ / "plain"), STATUS_UNSIGNED);
  std::unique_ptr<StaticCode> code;
  ASSERT_EQ(static_code_create_with_path((dir_ / "plain").string(), 0, &code), STATUS_OK);
  SigningInformation info;
  ASSERT_EQ(code_copy_signing_information(*code, 0, &info), STATUS_OK);
  EXPECT_FALSE(info.unique.has_value());
  EXPECT_FALSE(info.identifier.has_value());
}

TEST_F(CodeSigningTest, DamagedSignaturesAreInvalid) {
  const std::vector<uint8_t> good = read_file(signed_program("tool"));
  const size_t trailer_start = program_.size();
  const size_t footer_start = good.size() - FOOTER_BYTES;
  // Writes v least significant byte first into the four bytes at at, the encoding these cases use
  // for the footer fields.
  auto set_u32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    OSStatus status;
  };
  // Each case damages a copy of a good file. Emptying it or dropping its last byte loses the
  // footer, which reads as unsigned; changed program or body bytes fail the hash or the signature;
  // body lengths out of range or not matching the body are malformed; only a version of 2 is
  // unsupported.
  const Case cases[] = {
      {"empty file", [](auto& b) { b.clear(); }, STATUS_UNSIGNED},
      {"trailer cut short", [](auto& b) { b.pop_back(); }, STATUS_UNSIGNED},
      {"first byte altered", [](auto& b) { b[0] ^= 1; }, STATUS_SIGNATURE_FAILED},
      {"byte before the trailer altered", [&](auto& b) { b[trailer_start - 1] ^= 0x80; }, STATUS_SIGNATURE_FAILED},
      {"byte added before the trailer", [&](auto& b) { b.insert(b.begin() + trailer_start, 0); },
       STATUS_SIGNATURE_FAILED},
      {"identifier altered", [&](auto& b) { b[trailer_start + 2] ^= 1; }, STATUS_SIGNATURE_FAILED},
      {"signature altered", [&](auto& b) { b[footer_start - 1] ^= 1; }, STATUS_SIGNATURE_FAILED},
      {"signer key swapped", [&](auto& b) {
         // Another valid key keeps the trailer well-formed, so the failure comes from verification
         // alone; the key sits just before the signature, which sits just before the footer.
         const PublicKey other = untrusted_->public_key();
         std::copy(other.begin(), other.end(), b.begin() + footer_start - SIGNATURE_BYTES - PUBLIC_KEY_BYTES);
       }, STATUS_SIGNATURE_FAILED},
      {"body byte removed", [&](auto& b) { b.erase(b.begin() + footer_start - 1); }, STATUS_SIGNATURE_FAILED},
      {"body length too large", [&](auto& b) { set_u32(b, footer_start, MAX_BODY_BYTES + 1); },
       STATUS_SIGNATURE_FAILED},
      {"body length too small", [&](auto& b) { set_u32(b, footer_start, MIN_BODY_BYTES - 1); },
       STATUS_SIGNATURE_FAILED},
      {"body length off by one", [&](auto& b) { set_u32(b, footer_start, footer_start - trailer_start + 1); },
       STATUS_SIGNATURE_FAILED},
      {"unknown format version", [&](auto& b) { set_u32(b, footer_start + 4, 2); }, STATUS_SIGNATURE_UNSUPPORTED},
  };
  // Each case starts again from the good bytes and rewrites the same file.
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    write_file(dir_ / "damaged", bytes);
    EXPECT_EQ(check(dir_ / "damaged"), c.status) << c.name;
  }
}

// With an empty program the trailer starts at byte 0, so a body length one above the real one
// reaches one byte before the start of the file.
TEST_F(CodeSigningTest, BodyLengthReachingBeforeTheFileIsMalformed) {
  program_.clear();
  std::vector<uint8_t> bytes = read_file(signed_program("empty-program"));
  // The unchanged file must verify first, so the failure below comes from the length alone.
  ASSERT_EQ(check(dir_ / "empty-program"), STATUS_OK);
  const uint32_t too_long = static_cast<uint32_t>(bytes.size() - FOOTER_BYTES + 1);
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - FOOTER_BYTES + i] = static_cast<uint8_t>(too_long >> (8 * i));
  write_file(dir_ / "damaged", bytes);
  EXPECT_EQ(check(dir_ / "damaged"), STATUS_SIGNATURE_FAILED);
}

// Every case is a valid signature, so the check without a requirement succeeds and only the team
// requirement tells them apart.
TEST_F(CodeSigningTest, RequirementOutcomesOfValidSignatures) {
  struct Case {
    const char* name;
    std::string identifier, team;
    bool trusted_key;
    OSStatus with_requirement;
  };
  const Case cases[] = {
      {"trusted", "com.example.tool", "K9TQWX2RZL", true, STATUS_OK},
      {"untrusted key", "com.example.tool", "K9TQWX2RZL", false, STATUS_REQUIREMENT_FAILED},
      {"wrong identifier", "com.example.tool.dev", "K9TQWX2RZL", true, STATUS_REQUIREMENT_FAILED},
      {"wrong team", "com.example.tool", "Q9TQWX2RZL", true, STATUS_REQUIREMENT_FAILED},
      {"no team", "com.example.tool", "", true, STATUS_REQUIREMENT_FAILED},
  };
  for (const Case& c : cases) {
    const fs::path path = signed_program(c.name, c.identifier, c.team, c.trusted_key ? nullptr : &*untrusted_);
    EXPECT_EQ(check(path), STATUS_OK) << c.name;
    EXPECT_EQ(check(path, kTeamRequirement), c.with_requirement) << c.name;
  }
}

TEST_F(CodeSigningTest, RefusesUnknownFlagsMissingCodeAndBadRequirements) {
  const fs::path path = signed_program("tool");
  // 0x2 lies outside the supported set; all supported bits together, 0x99, are accepted for a
  // single program file.
  EXPECT_EQ(check(path, nullptr, 0x2), STATUS_INVALID_FLAGS);
  EXPECT_EQ(check(path, nullptr, SUPPORTED_VALIDITY_FLAGS), STATUS_OK);
  EXPECT_EQ(check(dir_ / "missing"), STATUS_STATIC_CODE_NOT_FOUND);
  std::unique_ptr<StaticCode> code;
  // Six bytes with a NUL after tool, refused before any file is looked at.
  EXPECT_EQ(static_code_create_with_path(std::string("tool\0x", 6), 0, &code), STATUS_STATIC_CODE_NOT_FOUND);
  std::optional<Requirement> requirement;
  // A requirement text that does not parse leaves out empty.
  EXPECT_EQ(requirement_create_with_string("anchor apple", 0, &requirement), STATUS_REQUIREMENT_INVALID);
  EXPECT_FALSE(requirement.has_value());
}

TEST_F(CodeSigningTest, SigningRefusesTextsARequirementCannotName) {
  write_file(dir_ / "tool", program_);
  // An identifier with a quote, an empty identifier and a 65-character team are each refused, and
  // no output file appears.
  EXPECT_FALSE(sign_program_file(dir_ / "tool", dir_ / "out", "com.\"x", "K9TQWX2RZL", *anchor_).ok());
  EXPECT_FALSE(sign_program_file(dir_ / "tool", dir_ / "out", "", "K9TQWX2RZL", *anchor_).ok());
  EXPECT_FALSE(sign_program_file(dir_ / "tool", dir_ / "out", "com.x", std::string(65, 'A'), *anchor_).ok());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// A bundle Name.xpc whose main program is Contents/MacOS/Name.
TEST_F(CodeSigningTest, BundleFlagsCheckNestedCodeAndSymbolicLinks) {
  const fs::path bundle = dir_ / "Tool.xpc";
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::create_directories(bundle / "Contents" / "Helpers");
  fs::create_directories(bundle / "Contents" / "Resources");
  // The directory exists but has no Contents/MacOS/Tool yet, so it is a bad bundle.
  EXPECT_EQ(check(bundle), STATUS_BAD_BUNDLE_FORMAT);
  fs::rename(signed_program("Tool"), bundle / "Contents" / "MacOS" / "Tool");
  // Read permission only, no execute bit, so the walk never treats the data file as nested code.
  write_file(bundle / "Contents" / "Resources" / "data", {1, 2, 3}, fs::perms::owner_read);
  // The link resolves to Contents/Resources/data, inside the bundle, so it passes
  // RESTRICT_SYMLINKS.
  fs::create_symlink("../Resources/data", bundle / "Contents" / "MacOS" / "inside");
  // All four validity flags together: 0x1, 0x8, 0x10 and 0x80.
  constexpr uint32_t kAuthorityFlags = 0x99;
  EXPECT_EQ(check(bundle, kTeamRequirement, kAuthorityFlags), STATUS_OK);

  // Nested code must be signed itself, but only when asked.
  write_file(bundle / "Contents" / "Helpers" / "helper", program_);
  // An unsigned executable helper goes unchecked without CHECK_NESTED_CODE and fails the walk with
  // it.
  EXPECT_EQ(check(bundle, kTeamRequirement, 0), STATUS_OK);
  EXPECT_EQ(check(bundle, kTeamRequirement, kAuthorityFlags), STATUS_BAD_NESTED_CODE);
  // Signed by the untrusted key with no team: a nested program needs only a valid signature, not
  // the requirement.
  ASSERT_TRUE(sign_program_file(bundle / "Contents" / "Helpers" / "helper", bundle / "Contents" / "Helpers" / "helper",
                                "com.example.helper", "", *untrusted_)
                  .ok());
  EXPECT_EQ(check(bundle, kTeamRequirement, kAuthorityFlags), STATUS_OK);

  // An absolute link outside, a relative one climbing out of the bundle and a dangling one all
  // count as leaving it, but only when RESTRICT_SYMLINKS is set.
  for (const char* target : {"/etc", "../../..", "missing"}) {
    fs::create_symlink(target, bundle / "Contents" / "Resources" / "link");
    EXPECT_EQ(check(bundle, kTeamRequirement, 0), STATUS_OK) << target;
    EXPECT_EQ(check(bundle, kTeamRequirement, kAuthorityFlags), STATUS_SYMLINK_LEAVES_BUNDLE) << target;
    fs::remove(bundle / "Contents" / "Resources" / "link");
  }
}

// Compares device and inode, with stat following the path's links, so /proc/self/exe compares as
// the running program.
bool same_file(int fd, const char* path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Ed25519 signatures are deterministic: an empty message signs alike whether or not its view has storage.
TEST(SigningKeyTest, EmptyMessageSignsWithOrWithoutStorage) {
  auto key = SigningKey::generate();
  ASSERT_TRUE(key.ok());
  const uint8_t storage[1] = {0};
  // A span with no storage has a null data pointer; both signatures must still match byte for
  // byte.
  auto without = key->sign(std::span<const uint8_t>());
  auto with = key->sign(std::span<const uint8_t>(storage, 0));
  ASSERT_TRUE(without.ok()) << without.error();
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ(*without, *with);
}

// The test binary itself is unsigned, so its own code is found but invalid, and running code
// refuses any flags other than default.
TEST(CodeOfProcessTest, OwnCodeAndSocketPairPeerAreThisProgram) {
  std::unique_ptr<Code> self;
  ASSERT_EQ(code_copy_self(0, &self), STATUS_OK);
  EXPECT_TRUE(same_file(self->fd(), "/proc/self/exe"));
  EXPECT_EQ(code_check_validity(*self, 0, nullptr), STATUS_UNSIGNED);
  EXPECT_EQ(code_check_validity(*self, CHECK_NESTED_CODE, nullptr), STATUS_INVALID_FLAGS);

  int pair[2];
  // The peer of a socket pair is this process, so its code must be this program.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::unique_ptr<Code> peer;
  ASSERT_EQ(code_for_peer_socket(pair[0], &peer), STATUS_OK);
  EXPECT_TRUE(same_file(peer->fd(), "/proc/self/exe"));
  close(pair[0]);
  close(pair[1]);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe is no socket, so SO_PEERCRED fails and no code is found.
  EXPECT_EQ(code_for_peer_socket(pipe_fds[0], &peer), STATUS_NO_SUCH_CODE);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(CodeSigningTest, PeerSocketFindsTheConnectedProgram) {
  const fs::path peer_program = dir_ / "peer";
  // A copy of this binary, signed with the anchor key, becomes the peer program.
  fs::copy_file("/proc/self/exe", peer_program);
  ASSERT_TRUE(sign_program_file(peer_program, peer_program, "com.example.peer", "K9TQWX2RZL", *anchor_).ok());

  const fs::path socket_path = dir_ / "sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL.
  ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The environment variable makes the started program's kPeerProbe connect back instead of
    // running the tests.
    setenv(kPeerEnv, socket_path.c_str(), 1);
    execl(peer_program.c_str(), peer_program.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails.
    _exit(127);
  }
  pollfd pfd{listener, POLLIN, 0};
  // Waits up to 60 seconds for the peer to connect.
  ASSERT_EQ(poll(&pfd, 1, 60000), 1);
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  char byte = 0;
  // Once its byte has arrived, the peer sits in its read loop and keeps running while its code is
  // looked up.
  ASSERT_EQ(read(connection, &byte, 1), 1);

  std::unique_ptr<Code> peer;
  ASSERT_EQ(code_for_peer_socket(connection, &peer), STATUS_OK);
  std::optional<Requirement> wanted, other;
  ASSERT_EQ(requirement_create_with_string("identifier \"com.example.peer\" and anchor apple generic", 0, &wanted),
            STATUS_OK);
  ASSERT_EQ(requirement_create_with_string("identifier \"com.example.tool\"", 0, &other), STATUS_OK);
  // The signed copy meets a requirement naming its own identifier and a trusted anchor, and misses
  // one naming another identifier.
  EXPECT_EQ(code_check_validity(*peer, 0, &*wanted), STATUS_OK);
  EXPECT_EQ(code_check_validity(*peer, 0, &*other), STATUS_REQUIREMENT_FAILED);

  // Closing the connection ends the peer's read loop, so it exits with 0 and waitpid can collect
  // it.
  close(connection);
  close(listener);
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
}

}  // namespace
}  // namespace pellora::platform::codesign
