/*
 * Reads, writes and checks the byte layout of signature trailers. parse_footer turns the
 * fixed-size footer into the offset and length of the body, and a body of exactly that length is
 * what parse_body decodes. signed_message rebuilds the bytes the signature covers from the decoded
 * fields, and encode_trailer writes body and footer in the same field order. All decoding goes
 * through ByteCursor, and each length is bounded before the bytes it covers are read.
 */
#include "platform/codesign/signature_format.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "base/byte_cursor.h"

namespace pellora::platform::codesign {

namespace {

bool plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 (including NUL), DEL and the quotation mark are rejected. Bytes of 0x80 and
    // above pass, so multibyte UTF-8 is accepted.
    return u >= 0x20 && u != 0x7f && c != '"';
  });
}

void append_text(std::vector<uint8_t>& out, std::string_view text) {
  // The cast cannot truncate for texts within the 255- and 64-byte limits, which the callers must
  // keep.
  append_u16_le(out, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::optional<std::string> read_text(ByteCursor& cursor, size_t max_bytes) {
  auto length = cursor.read_u16_le();
  // The length is bounded before any bytes are read; an identifier length of 300 fails against 255
  // at once.
  if (!length || *length > max_bytes) return std::nullopt;
  auto bytes = cursor.read_bytes(*length);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

template <size_t N>
bool read_array(ByteCursor& cursor, std::array<uint8_t, N>& out) {
  auto bytes = cursor.read_bytes(N);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

bool valid_identifier_text(std::string_view text) {
  // The identifier must be non-empty, while a team may be empty.
  return !text.empty() && text.size() <= MAX_IDENTIFIER_BYTES && plain_text(text);
}

bool valid_team_text(std::string_view text) { return text.size() <= MAX_TEAM_BYTES && plain_text(text); }

FooterInfo parse_footer(std::span<const uint8_t> footer, uint64_t file_size) {
  FooterInfo info;
  // A wrong span size or a file shorter than the footer is reported as kAbsent, the same as a
  // missing magic.
  if (footer.size() != FOOTER_BYTES || file_size < FOOTER_BYTES) return info;
  ByteCursor cursor(footer);
  auto body_length = cursor.read_u32_le();
  auto version = cursor.read_u32_le();
  auto magic = cursor.read_bytes(FOOTER_MAGIC.size());
  if (!body_length || !version || !magic || !std::equal(magic->begin(), magic->end(), FOOTER_MAGIC.begin())) {
    return info;
  }
  // The version is checked before the lengths, so a trailer of another version reports
  // kUnsupportedVersion even when its lengths are out of range.
  if (*version != FORMAT_VERSION) {
    info.state = FooterState::kUnsupportedVersion;
    return info;
  }
  info.state = FooterState::kMalformed;
  if (*body_length < MIN_BODY_BYTES || *body_length > MAX_BODY_BYTES) return info;
  // file_size is at least FOOTER_BYTES here, so the subtraction cannot wrap. For example,
  // file_size 1000 and body_length 150 give a body_offset of 834.
  if (file_size - FOOTER_BYTES < *body_length) return info;
  info.state = FooterState::kPresent;
  info.body_length = *body_length;
  info.body_offset = file_size - FOOTER_BYTES - *body_length;
  return info;
}

std::optional<SignatureTrailer> parse_body(std::span<const uint8_t> body) {
  // The bounds are checked again, so the function does not depend on its caller having parsed the
  // footer.
  if (body.size() < MIN_BODY_BYTES || body.size() > MAX_BODY_BYTES) return std::nullopt;
  ByteCursor cursor(body);
  SignatureTrailer trailer;
  auto identifier = read_text(cursor, MAX_IDENTIFIER_BYTES);
  // Bounding the length alone would let through an empty identifier and control characters, so the
  // text rules are applied after reading.
  if (!identifier || !valid_identifier_text(*identifier)) return std::nullopt;
  auto team = read_text(cursor, MAX_TEAM_BYTES);
  if (!team || !valid_team_text(*team)) return std::nullopt;
  trailer.identifier = std::move(*identifier);
  trailer.team_identifier = std::move(*team);
  // at_end rejects a body with bytes left after the signature, so the body length must match the
  // fields exactly.
  if (!read_array(cursor, trailer.code_directory_hash) || !read_array(cursor, trailer.signer_public_key) ||
      !read_array(cursor, trailer.signature) || !cursor.at_end()) {
    return std::nullopt;
  }
  return trailer;
}

std::vector<uint8_t> signed_message(const SignatureTrailer& trailer) {
  // The fields follow the same order as in encode_trailer, minus the signature. For a body of
  // length L, the message is therefore SIGNED_CONTEXT followed by the first L - 64 body bytes.
  std::vector<uint8_t> out(SIGNED_CONTEXT.begin(), SIGNED_CONTEXT.end());
  append_text(out, trailer.identifier);
  append_text(out, trailer.team_identifier);
  out.insert(out.end(), trailer.code_directory_hash.begin(), trailer.code_directory_hash.end());
  out.insert(out.end(), trailer.signer_public_key.begin(), trailer.signer_public_key.end());
  return out;
}

std::vector<uint8_t> encode_trailer(const SignatureTrailer& trailer) {
  std::vector<uint8_t> out;
  append_text(out, trailer.identifier);
  append_text(out, trailer.team_identifier);
  out.insert(out.end(), trailer.code_directory_hash.begin(), trailer.code_directory_hash.end());
  out.insert(out.end(), trailer.signer_public_key.begin(), trailer.signer_public_key.end());
  out.insert(out.end(), trailer.signature.begin(), trailer.signature.end());
  // The length is taken before the footer is appended, so it counts only body bytes.
  const auto body_length = static_cast<uint32_t>(out.size());
  append_u32_le(out, body_length);
  append_u32_le(out, FORMAT_VERSION);
  out.insert(out.end(), FOOTER_MAGIC.begin(), FOOTER_MAGIC.end());
  return out;
}

bool read_exact_at(int fd, uint8_t* out, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
    // An interrupted call is retried. Any other error, or a read of 0 bytes at end of file, fails,
    // while a short read continues where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace pellora::platform::codesign
