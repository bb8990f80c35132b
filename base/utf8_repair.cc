/*
 * Repairs UTF-8 by copying each well-formed character and writing one U+FFFD for each maximal
 * ill-formed part.
 */
#include "base/utf8_repair.h"

namespace pellora {

std::string with_invalid_utf8_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    if (c.code_point < 0) {
      out += "\xEF\xBF\xBD";
      // Skipping the whole ill-formed part, not one byte, turns a cut-off sequence such as E2 82
      // into a single replacement.
      i += utf8_ill_formed_length(text, i);
    } else {
      out.append(text, i, c.length);
      i += c.length;
    }
  }
  return out;
}

void replace_invalid_utf8(std::string& text) {
  if (!is_valid_utf8(text)) text = with_invalid_utf8_replaced(text);
}

}  // namespace pellora
