/*
 * UTF-8 decoding, validation and encoding: decode_utf8_char reads one character at a byte offset,
 * is_valid_utf8 walks a whole string with it, and append_utf8 writes a code point back as one to
 * four bytes.
 */
#include "core/base/utf8.h"

namespace pellora {

Utf8Char decode_utf8_char(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // An ASCII byte is its own code point with length 1; callers pass an `i` below s.size().
  if (b0 < 0x80) return {b0, 1};
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, an
  // overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && is_utf8_continuation(at(1))) return {((b0 & 0x1F) << 6) | (at(1) & 0x3F), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && is_utf8_continuation(at(1)) && is_utf8_continuation(at(2))) {
      const int32_t cp = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
      // Rejects overlong three-byte forms below 0x800 and the surrogate range D800 to DFFF.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && is_utf8_continuation(at(1)) && is_utf8_continuation(at(2)) && is_utf8_continuation(at(3))) {
      const int32_t cp = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
      // A four-byte form must decode into 0x10000 through 0x10FFFF; an F4 lead with a high second
      // byte decodes above that and fails here.
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  // Any malformed or truncated sequence is reported as -1 with length 1.
  return {-1, 1};
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Long ASCII runs are the common case in notes and JSON.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_char(bytes, i);
    if (c.code_point < 0) return false;
    i += c.length;
  }
  return true;
}

// The byte count follows the code point's size: U+00E9 is below 0x800, so it becomes 0xC3 then
// 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace pellora
