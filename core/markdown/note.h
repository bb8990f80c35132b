// Cutting a meeting note into its front matter and body, and reading a free-text attendee line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::markdown {

// Splits a note into (front matter text, body). The block opens with a text that begins with "---" and closes at
// the first line that begins with "---"; the front matter text runs from just after the opening dashes up to the
// line feed before the closing ones. What follows the closing dashes on their line belongs to neither piece.
// Without an opening or a closing line the result is (empty, whole text). Both pieces are views into `note` and
// stay valid as long as it does. Never fails.
std::pair<std::string_view, std::string_view> split_frontmatter(std::string_view note);

// The names of a free-text attendee line such as "Ana Ruiz (Design), Bo <bo@example.com>, none": split at
// commas, pieces trimmed, "none" in any ASCII case and empty pieces dropped, a trailing "(...)" or "<...>"
// removed, later spellings of a name already collected dropped. Never fails.
std::vector<std::string> parse_attendees_raw(std::string_view text);

}  // namespace pellora::markdown
