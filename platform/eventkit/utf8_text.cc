/*
 * Checks and repairs UTF-8 byte by byte. utf8_sequence_length tells whether a well-formed sequence
 * starts at a position, and if not, how many bytes its ill-formed part spans. The other functions
 * walk the text with it; repair copies good sequences and writes one U+FFFD per ill-formed part.
 */
#include "platform/eventkit/utf8_text.h"

#include <cstdint>

namespace pellora::platform::eventkit {

// Requires at < text.size(). Returns the sequence length, or 0 with *bad_length set to 1 for a
// byte that cannot lead, else to the bytes matched before the first wrong or missing one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t* bad_length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length;
  // The allowed range of the second byte narrows for the leads that could otherwise encode overlong
  // forms, surrogates or values beyond U+10FFFF.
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
    if (bad_length != nullptr) *bad_length = 1;
    return 0;
  }
  // Example: E2 82 followed by 'A' fails at k = 2, so bad_length is 2 and the caller examines 'A'
  // afresh; the end of the text counts as a wrong byte.
  for (std::size_t k = 1; k < length; ++k) {
    bool fits = at + k < text.size();
    unsigned char next = fits ? byte(at + k) : 0;
    bool ok = fits && (k == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80);
    if (!ok) {
      if (bad_length != nullptr) *bad_length = k;
      return 0;
    }
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string with_invalid_utf8_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    std::size_t length = utf8_sequence_length(text, i, &bad);
    if (length == 0) {
      // U+FFFD's three bytes; bad is at least 1, so the loop always advances.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

void replace_invalid_utf8(std::string& text) {
  if (!is_valid_utf8(text)) text = with_invalid_utf8_replaced(text);
}

}  // namespace pellora::platform::eventkit
