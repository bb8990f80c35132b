// Admission of a note's front matter into the index rebuild.
//
// Notes are edited by hand and by tools, so a front matter that does not read at first gets one
// retry with a few common slips repaired line by line. A note whose front matter is too large,
// holds a YAML alias (whose expansion could multiply its size) or fails both reads is skipped
// silently: the rebuild goes on with the next note and no error is kept.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/markdown/frontmatter.h"

namespace pellora::graph {

inline constexpr size_t MAX_FRONTMATTER_BYTES = 262144;

// The local zone's current offset from UTC as "+HH:MM" or "-HH:MM" ("+00:00" for UTC).
std::string current_local_offset_text();

// Where admission takes the offset for the repair retry: the rebuild reads it once per request
// (reading the zone on every note's thread would race inside the C library); tests pass a fixed one.
using LocalOffsetSource = std::function<std::string()>;

// The typed front matter of a note, or nothing when the note is to be skipped: over
// MAX_FRONTMATTER_BYTES bytes, holding an alias, or failing to read both as written and after
// every line went through repair_frontmatter_line with the offset taken at the moment of the retry.
// `text` is the front matter text that split_frontmatter returns.
std::optional<markdown::Frontmatter> admit_note_frontmatter(
    std::string_view text, const LocalOffsetSource& offset_source = &current_local_offset_text);

// True when a line holds a YAML alias: a "*" outside quotes and comments, at the line's start or
// after whitespace or one of ",:[{", followed by a character that is neither whitespace nor one of
// "#,]}". ‘key: *anchor’ and ‘[*a, b]’ hold one; ‘* item’, ‘a*b’ and ‘x: "*a"’ do not.
bool prescan_frontmatter_aliases(std::string_view text);

// The line to read instead of `line` in the retry:
//   ‘date: 2024-03-05T10:00:00’         gets the offset appended (indentation dropped);
//   ‘people: [[Ana Lima]], [[Bo]]’      becomes ‘people: [Ana Lima, Bo]’;
//   ‘  due: next Friday’                gets its value double-quoted (indentation as spaces);
// any other line is returned unchanged.
std::string repair_frontmatter_line(std::string_view line, std::string_view offset_text);

}  // namespace pellora::graph
