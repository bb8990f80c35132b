#include "core/markdown/text_util.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <climits>
#include <cstdint>

namespace pellora::markdown {
namespace {

// Decodes the well-formed UTF-8 character at `text[i]`; returns its length, or 0 when the bytes there are not
// a well-formed character.
std::size_t decode(std::string_view text, std::size_t i, UChar32& c) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  UChar32 value;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  c = value;
  return length;
}

bool is_white_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

}  // namespace

std::size_t leading_unicode_whitespace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c;
    std::size_t length = decode(text, i, c);
    if (length == 0 || !is_white_space(c)) break;
    i += length;
  }
  return i;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text.remove_prefix(leading_unicode_whitespace(text));
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    UChar32 c;
    std::size_t length = decode(text, start, c);
    if (length == 0 || start + length != text.size() || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string unicode_lower(std::string_view text) {
  std::string lower;
  // ICU takes 32-bit lengths; names never come near that, so a larger text is lowered piecewise at character
  // boundaries (a final sigma at a piece boundary is the only mapping that could differ).
  constexpr std::size_t PIECE = INT32_MAX / 4;
  lower.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = text.size();
    if (length > PIECE) {
      length = PIECE;
      while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    icu::StringByteSink<std::string> sink(&lower);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(length)), sink, nullptr,
                              status);
    text.remove_prefix(length);
  }
  return lower;
}

}  // namespace pellora::markdown
