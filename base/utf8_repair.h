// UTF-8 repair for texts from other people and other programs (calendar files written in Latin-1, a
// platform's strings cut in the middle of a character): such bytes are never handed on, they are replaced
// so that the rest of the text stays readable.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace pellora {

// `text` with every maximal ill-formed subpart replaced by U+FFFD, as the Unicode standard recommends: "\xE2\x82"
// is one U+FFFD, "\xC0\x80" two.
std::string with_invalid_utf8_replaced(std::string_view text);

// Replaces in place; leaves a valid text untouched without copying it.
void replace_invalid_utf8(std::string& text);

}  // namespace pellora
