// Unicode helpers of the note model. Internal to the markdown module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::markdown {

// The bytes of the Unicode White_Space characters that `text` begins with. Ill-formed UTF-8 is no white space.
std::size_t leading_unicode_whitespace(std::string_view text);

// `text` without Unicode White_Space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// Full Unicode lower case (final sigma included), independent of any locale.
std::string unicode_lower(std::string_view text);

}  // namespace pellora::markdown
