// UTF-8 repair for the texts the calendar store hands out. Calendar files and folder names come from other
// people and other programs, and some of them write Latin-1 or cut a character in half; the store never
// hands such bytes on, it replaces them so that the rest of the text stays readable.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace pellora::platform::eventkit {

// `text` with every maximal ill-formed subpart replaced by U+FFFD (as the Unicode standard recommends).
std::string with_invalid_utf8_replaced(std::string_view text);

// Replaces in place; leaves a valid text untouched without copying it.
void replace_invalid_utf8(std::string& text);

}  // namespace pellora::platform::eventkit
