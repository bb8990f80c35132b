// UTF-8 checks for the texts the calendar store hands out. Calendar files and folder names come from other
// people and other programs, and some of them write Latin-1 or cut a character in half; the store never
// hands such bytes on, it replaces them so that the rest of the text stays readable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::platform::eventkit {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0 when the bytes there do not start
// one. `*bad_length` then gets the length of the maximal ill-formed subpart (at least 1), the bytes that
// one U+FFFD stands for.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t* bad_length = nullptr);

bool is_valid_utf8(std::string_view text);

// `text` with every maximal ill-formed subpart replaced by U+FFFD (as the Unicode standard recommends).
std::string with_invalid_utf8_replaced(std::string_view text);

// Replaces in place; leaves a valid text untouched without copying it.
void replace_invalid_utf8(std::string& text);

}  // namespace pellora::platform::eventkit
