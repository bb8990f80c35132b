/*
 * Strict UTF-8 decoding, validation, repair measurement and encoding. decode_utf8_char does the
 * decoding: is_valid_utf8 steps through text with it, and utf8_ill_formed_length gives the span to
 * skip where it returns -1. append_utf8 encodes the scalar values that decoding accepts.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace pellora {

Utf8Char decode_utf8_char(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Leads 0xC0 and 0xC1 are left out, since they could only give overlong forms below U+0080.
  // Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9, length 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && is_utf8_continuation(at(1))) return {((b0 & 0x1F) << 6) | (at(1) & 0x3F), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && is_utf8_continuation(at(1)) && is_utf8_continuation(at(2))) {
      const int32_t cp = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
      // Values below 0x800 are overlong three-byte forms and D800 to DFFF are surrogates; both
      // fall through to -1.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && is_utf8_continuation(at(1)) && is_utf8_continuation(at(2)) && is_utf8_continuation(at(3))) {
      const int32_t cp = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
      // Values below 0x10000 are overlong. Lead 0xF4 can still build values above 0x10FFFF, which
      // this test rejects.
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  // A failure consumes one byte, so a reader stepping by length resumes at the very next byte.
  return {-1, 1};
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Long ASCII runs are the common case in notes and JSON: eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // If no byte of the eight has its high bit set, all eight are ASCII. memcpy reads the word
      // without needing alignment.
      if ((word & 0x8080'8080'8080'8080ull) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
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

size_t utf8_ill_formed_length(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  // The second byte's range narrows for the leads that could otherwise encode overlong forms, surrogates
  // or values beyond U+10FFFF; a byte outside it ends the part.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  // Example: E2 82 at the end of text gives length 3. 0x82 lies in the second-byte range, then the
  // text ends at k = 2, so one replacement covers both bytes. For ED A0 the range stops at 0x9F,
  // so k stays 1.
  for (; k < length && pos + k < text.size(); ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if (k == 1 ? next < low || next > high : !is_utf8_continuation(next)) break;
  }
  return k;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Example: 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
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
