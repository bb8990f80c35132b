// The layout of a signature trailer, kept apart from the code that reads and checks it.
//
// A signed executable is the unsigned program followed by one trailer:
//
//   body:   u16 identifier length, identifier bytes (1..255, no NUL)
//           u16 team length, team bytes (0..64, no NUL)
//           20 bytes  code-directory hash: the first 20 bytes of SHA-256 over every file byte before the trailer
//           32 bytes  the signer's Ed25519 public key
//           64 bytes  Ed25519 signature over SIGNED_CONTEXT followed by every body byte before the signature
//   footer: u32 body length, u32 format version, 8 bytes FOOTER_MAGIC
//
// Integers are little-endian. The footer sits at the very end of the file, so a reader finds the trailer from
// the file size alone; every length in it is checked against the limits below and against the file size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::platform::codesign {

inline constexpr std::array<uint8_t, 8> FOOTER_MAGIC = {'P', 'L', 'R', 'C', 'S', 'I', 'G', 0x1a};
inline constexpr uint32_t FORMAT_VERSION = 1;
inline constexpr size_t FOOTER_BYTES = 16;

inline constexpr size_t CODE_DIRECTORY_HASH_BYTES = 20;
inline constexpr size_t PUBLIC_KEY_BYTES = 32;
inline constexpr size_t SIGNATURE_BYTES = 64;
inline constexpr size_t MAX_IDENTIFIER_BYTES = 255;
inline constexpr size_t MAX_TEAM_BYTES = 64;

inline constexpr size_t MIN_BODY_BYTES = 2 + 1 + 2 + CODE_DIRECTORY_HASH_BYTES + PUBLIC_KEY_BYTES + SIGNATURE_BYTES;
inline constexpr size_t MAX_BODY_BYTES =
    2 + MAX_IDENTIFIER_BYTES + 2 + MAX_TEAM_BYTES + CODE_DIRECTORY_HASH_BYTES + PUBLIC_KEY_BYTES + SIGNATURE_BYTES;

// Binds a signature to this format so that it cannot be replayed as some other Ed25519-signed message.
inline constexpr std::string_view SIGNED_CONTEXT{"pellora code signature v1\0", 26};

using CodeDirectoryHash = std::array<uint8_t, CODE_DIRECTORY_HASH_BYTES>;
using PublicKey = std::array<uint8_t, PUBLIC_KEY_BYTES>;
using SignatureBytes = std::array<uint8_t, SIGNATURE_BYTES>;

struct SignatureTrailer {
  std::string identifier;
  std::string team_identifier;
  CodeDirectoryHash code_directory_hash{};
  PublicKey signer_public_key{};
  SignatureBytes signature{};
};

// What the footer says about where the trailer starts.
enum class FooterState { kAbsent, kUnsupportedVersion, kMalformed, kPresent };
struct FooterInfo {
  FooterState state = FooterState::kAbsent;
  uint64_t body_offset = 0;   // first byte of the body; also the length of the signed program bytes
  uint32_t body_length = 0;
};

// Reads the last FOOTER_BYTES of a file of file_size bytes. kAbsent when the file is too short or the magic is
// missing; kMalformed when the body length is out of bounds or does not fit in the file.
FooterInfo parse_footer(std::span<const uint8_t> footer, uint64_t file_size);

// Decodes a body of exactly the length the footer gave; nullopt when any field is out of bounds or bytes remain.
std::optional<SignatureTrailer> parse_body(std::span<const uint8_t> body);

// The message the signature covers: SIGNED_CONTEXT and the body up to the signature.
std::vector<uint8_t> signed_message(const SignatureTrailer& trailer);

// Body and footer bytes ready to append to the program bytes. The fields must be within the limits above.
std::vector<uint8_t> encode_trailer(const SignatureTrailer& trailer);

// True when the text is a usable identifier (1..255 bytes) or team (0..64 bytes): no NUL, no control
// characters and no quotation mark, so that it can always be named in a requirement text.
bool valid_identifier_text(std::string_view text);

// Reads exactly length bytes at offset of an open file; false on an error or a short file.
bool read_exact_at(int fd, uint8_t* out, size_t length, uint64_t offset);
bool valid_team_text(std::string_view text);

}  // namespace pellora::platform::codesign
