// UTF-8 as every reader here takes it: strict (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellora {

// One character of UTF-8 text: its code point, or -1 for a byte that does not start a well-formed
// sequence (then `length` is 1), and its length in bytes.
struct Utf8Char {
  int32_t code_point;
  size_t length;
};

// The character starting at byte `pos` (which must be below text.size()). Every byte of a text is visited
// exactly once when a reader steps by `length`.
Utf8Char decode_utf8_char(std::string_view text, size_t pos);

inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_valid_utf8(std::string_view bytes);

// Where decode_utf8_char finds no character at `pos`: the length of the maximal ill-formed subpart there
// (1 to 3), the bytes that one U+FFFD stands for when a text is repaired as the Unicode standard recommends.
size_t utf8_ill_formed_length(std::string_view text, size_t pos);

// Appends the UTF-8 form of a code point (a scalar value: not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace pellora
