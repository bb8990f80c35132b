// Unicode white space and lower case over UTF-8 text, with ICU. A byte sequence that is not well-formed
// UTF-8 is no white space, and lower-casing copies it unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora {

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The bytes of the white space characters that `text` begins with.
size_t leading_whitespace_length(std::string_view text);

// The text without white space at either end; a view into the argument.
std::string_view trim_whitespace(std::string_view text);
// The text without white space at its end; a view into the argument.
std::string_view trim_end_whitespace(std::string_view text);

// Full Unicode lower case over the whole text (final sigma included), independent of any locale.
std::string lower_case_text(std::string_view text);

// The full lower and upper case mappings of the text, appended to `out`.
void append_lower_case(std::string_view text, std::string& out);
void append_upper_case(std::string_view text, std::string& out);

}  // namespace pellora
