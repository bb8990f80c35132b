// Code objects, requirements and validity checks with the meanings the programs rely on: the code of this
// process, the code of a connected peer, the static code at a path, a requirement made from text, a validity
// check with flags against an optional requirement, and the signing information with the unique
// code-directory hash.
//
// A code's signature is the trailer described in signature_format.h. A signature is valid when the
// code-directory hash matches the bytes before the trailer and the Ed25519 signature verifies with the key it
// names; "anchor apple generic" holds only when that key is one of the build's trusted anchors. Every call
// returns a status: STATUS_OK (0), STATUS_REQUIREMENT_FAILED (-67050) for valid code that misses the
// requirement, and a status of its own for every other failure. The calls share no state and are safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/codesign/requirement.h"
#include "platform/codesign/signature_format.h"

namespace pellora::platform::codesign {

using OSStatus = int32_t;

inline constexpr OSStatus STATUS_OK = 0;
inline constexpr OSStatus STATUS_IO_FAILED = -36;
inline constexpr OSStatus STATUS_BAD_NESTED_CODE = -67021;
inline constexpr OSStatus STATUS_BAD_BUNDLE_FORMAT = -67028;
inline constexpr OSStatus STATUS_SYMLINK_LEAVES_BUNDLE = -67043;
inline constexpr OSStatus STATUS_REQUIREMENT_FAILED = -67050;
inline constexpr OSStatus STATUS_REQUIREMENT_INVALID = -67052;
inline constexpr OSStatus STATUS_SIGNATURE_UNSUPPORTED = -67059;
inline constexpr OSStatus STATUS_SIGNATURE_FAILED = -67061;  // altered code or a malformed or forged trailer
inline constexpr OSStatus STATUS_UNSIGNED = -67062;
inline constexpr OSStatus STATUS_NO_SUCH_CODE = -67065;      // the peer's process or program cannot be found
inline constexpr OSStatus STATUS_STATIC_CODE_NOT_FOUND = -67068;
inline constexpr OSStatus STATUS_INVALID_FLAGS = -67070;

inline constexpr uint32_t FLAGS_DEFAULT = 0;
// Validity flags. A single-architecture program has nothing more to check for the first, and the trailer
// format leaves no lenient reading for strict validation to forbid; both are accepted so callers can ask for them.
inline constexpr uint32_t CHECK_ALL_ARCHITECTURES = 0x1;
// A bundle's other executable files must carry valid signatures of their own.
inline constexpr uint32_t CHECK_NESTED_CODE = 0x8;
inline constexpr uint32_t STRICT_VALIDATE = 0x10;
// No symbolic link inside a bundle may lead outside it (or nowhere).
inline constexpr uint32_t RESTRICT_SYMLINKS = 0x80;
inline constexpr uint32_t SUPPORTED_VALIDITY_FLAGS =
    CHECK_ALL_ARCHITECTURES | CHECK_NESTED_CODE | STRICT_VALIDATE | RESTRICT_SYMLINKS;

// A program file, held open from the moment the code object is made so that later checks read the very file
// that was named (or that the process runs), or a bundle directory with its main program.
//
// A bundle is a directory NAME.EXT whose main program is Contents/MacOS/NAME.
class Code {
 public:
  // Takes ownership of an open descriptor of the (main) program file.
  Code(int fd, std::string bundle_path) : fd_(fd), bundle_path_(std::move(bundle_path)) {}
  ~Code();
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  int fd() const { return fd_; }
  const std::string& bundle_path() const { return bundle_path_; }  // empty unless the code is a bundle

 private:
  int fd_;
  std::string bundle_path_;
};

// A running process's code is its program file; a static code is a file or bundle on disk. Both are checked
// the same way, so one type serves both.
using StaticCode = Code;

// Parses a requirement text; STATUS_REQUIREMENT_INVALID when it is not one (see requirement.h).
OSStatus requirement_create_with_string(std::string_view text, uint32_t flags, std::optional<Requirement>* out);

// The code of this process: its program as the kernel runs it (/proc/self/exe).
OSStatus code_copy_self(uint32_t flags, std::unique_ptr<Code>* out);
// The code of the process at the other end of a connected Unix-domain socket, as the kernel recorded it when
// the connection was made (SO_PEERCRED), found through /proc/PID/exe.
// Where the kernel offers a descriptor of the peer process (SO_PEERPIDFD), a peer that has ended by the
// time its program is open is not found, so a reused pid is never credited with another program.
OSStatus code_for_peer_socket(int socket_fd, std::unique_ptr<Code>* out);
// The socket option (SO_PEERPIDFD) that code_for_peer_socket reads the peer's process descriptor with.
// The C library's headers may predate it; its number is the same on the architectures we build for. A
// kernel without it answers ENOPROTOOPT, and the pid alone is used.
inline constexpr int PEER_PROCESS_DESCRIPTOR_OPTION = 77;
OSStatus code_for_process(pid_t pid, std::unique_ptr<Code>* out);

// Opens the programs of the given processes (0: this process) and keeps them open for the life of the
// process. Such a process's code is then that program, while the process runs, also after this process
// gave up opening files: a sandboxed worker can no longer look at other processes' programs at all, so
// it keeps its own and its launcher's, the one peer it is there for.
OSStatus keep_programs_open(std::span<const pid_t> pids);
// The static code of a program file or bundle directory.
OSStatus static_code_create_with_path(std::string_view path, uint32_t flags, std::unique_ptr<Code>* out);

// Checks that the code's signature is valid and, when a requirement is given, that it satisfies it.
OSStatus code_check_validity(const Code& code, uint32_t flags, const Requirement* requirement);
OSStatus static_code_check_validity(const StaticCode& code, uint32_t flags, const Requirement* requirement);

// What the signature says, read without validating it (as the platform does). Unsigned code succeeds with
// no identifier and no unique hash.
struct SigningInformation {
  std::optional<std::string> identifier;
  std::optional<std::string> team_identifier;
  std::optional<CodeDirectoryHash> unique;  // the code-directory hash
};
OSStatus code_copy_signing_information(const StaticCode& code, uint32_t flags, SigningInformation* out);

// The trusted anchor keys compiled into this build.
std::span<const PublicKey> trusted_anchor_keys();

}  // namespace pellora::platform::codesign
