/*
 * Implements the three helpers that frontmatter_admission.h declares for admitting a note's front
 * matter. The alias prescan reads each line one UTF-8 character at a time, tracking whether it is
 * inside double quotes, single quotes or neither, so that stars inside quotes or comments are
 * ignored. The line repair tries its rules in a fixed order (date, then people, then due) and
 * returns the line unchanged when none applies; admission relies on that to tell whether a retry
 * is worth parsing. The offset text is built from the C library's local time.
 */
#include "core/graph/rebuild/frontmatter_admission.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "core/graph/index/text_keys.h"
#include "core/markdown/dates.h"

namespace pellora::graph {
namespace {

// A negative code point is never taken as whitespace.
bool is_whitespace_char(const Utf8Char& ch) {
  return ch.code_point >= 0 && is_unicode_whitespace(static_cast<char32_t>(ch.code_point));
}

// A '#' anywhere outside quotes ends the scan, since the rest of the line is a comment.
bool line_holds_alias(std::string_view line) {
  enum class State { kPlain, kDoubleQuoted, kSingleQuoted };
  State state = State::kPlain;
  std::optional<Utf8Char> previous;
  for (size_t i = 0; i < line.size();) {
    const Utf8Char ch = decode_utf8_char(line, i);
    const int32_t cp = ch.code_point;
    size_t advance = ch.length;
    switch (state) {
      case State::kPlain:
        if (cp == '"') {
          state = State::kDoubleQuoted;
        } else if (cp == '\'') {
          state = State::kSingleQuoted;
        } else if (cp == '#') {
          return false;
        } else if (cp == '*') {
          // A star can only open an alias at the line's start or after whitespace or one of
          // ",:[{". In "x: *a" it follows a space; in "a*b" it follows a letter, so it does not.
          const bool opens = !previous || is_whitespace_char(*previous) || previous->code_point == ',' ||
                             previous->code_point == ':' || previous->code_point == '[' ||
                             previous->code_point == '{';
          // A star that is the line's last byte opens nothing, so "x: *" is not an alias.
          if (opens && i + 1 < line.size()) {
            const Utf8Char next = decode_utf8_char(line, i + 1);
            const int32_t n = next.code_point;
            if (!is_whitespace_char(next) && n != '#' && n != ',' && n != ']' && n != '}') return true;
          }
        }
        break;
      case State::kDoubleQuoted:
        // A backslash also skips the character after it, so in "a\"*b" the escaped quote does not
        // end the quoted text.
        if (cp == '\\') {
          if (i + advance < line.size()) advance += decode_utf8_char(line, i + advance).length;
        } else if (cp == '"') {
          state = State::kPlain;
        }
        break;
      case State::kSingleQuoted:
        if (cp == '\'') {
          // A doubled single quote stands for one quote and keeps the state quoted, as in 'it''s'.
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            advance = 2;
          } else {
            state = State::kPlain;
          }
        }
        break;
    }
    previous = ch;
    i += advance;
  }
  return false;
}

// The line's leading whitespace, in bytes.
size_t indentation_bytes(std::string_view line) {
  const std::string_view trimmed = trim_whitespace(line);
  if (trimmed.empty()) return line.size();
  return static_cast<size_t>(trimmed.data() - line.data());
}

}  // namespace

std::string current_local_offset_text() {
  // tzset so that a TZ changed since the last call is honoured, unless the process pinned its zone:
  // with TZ unset, tzset looks at /etc/localtime again, which a sandboxed worker may not.
  if (!markdown::local_time_zone_pinned()) tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  long offset = 0;
  // If localtime_r fails, the offset stays 0 and the text is "+00:00". tm_gmtoff is in seconds
  // east of UTC: 20700 becomes 345 minutes, then 5 hours and 45 minutes, giving "+05:45". Leftover
  // seconds are dropped.
  if (localtime_r(&now, &local) != nullptr) offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  const long minutes = std::labs(offset) / 60;
  const long hours = minutes / 60;
  std::string text(1, sign);
  text.push_back(static_cast<char>('0' + (hours / 10) % 10));
  text.push_back(static_cast<char>('0' + hours % 10));
  text.push_back(':');
  text.push_back(static_cast<char>('0' + (minutes % 60) / 10));
  text.push_back(static_cast<char>('0' + (minutes % 60) % 10));
  return text;
}

bool prescan_frontmatter_aliases(std::string_view text) {
  LineReader lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line_holds_alias(line)) return true;
  }
  return false;
}

std::string repair_frontmatter_line(std::string_view line, std::string_view offset_text) {
  const std::string_view t = trim_whitespace(line);
  // Needing six characters means "date:" alone is left as it is. A value counts as local time when
  // it has a 'T', no '+' and no 'Z', and at most two '-'. A third '-', as in "…T10:00:00-05:00",
  // marks an offset that is already there.
  if (t.size() >= 6 && t.starts_with("date:")) {
    const std::string_view v = trim_whitespace(t.substr(5));
    const bool local_time = v.find('T') != std::string_view::npos && v.find('+') == std::string_view::npos &&
                            v.find('Z') == std::string_view::npos && std::count(v.begin(), v.end(), '-') <= 2;
    if (local_time) {
      std::string out = "date: ";
      out.append(v);
      out.append(offset_text);
      return out;
    }
  }
  if (t.size() >= 7 && t.starts_with("people:") && t.find('[') != std::string_view::npos) {
    // The first ':' of the untrimmed line is the one after "people", because leading whitespace
    // holds none. That keeps the original indentation in the prefix.
    const size_t colon = line.find(':');
    std::string rest(line.substr(colon + 1));
    std::erase_if(rest, [](char ch) { return ch == '[' || ch == ']'; });
    std::string out(line.substr(0, colon + 1));
    out += " [";
    bool first = true;
    for (const std::string& item : split_people_list(rest)) {
      if (!first) out += ", ";
      out += item;
      first = false;
    }
    out += "]";
    return out;
  }
  // Any '"' in the line leaves it alone. A value starting with a digit, such as "2024-03-08", is
  // also left for the parser as written.
  if (t.size() >= 4 && t.starts_with("due:") && t.find('"') == std::string_view::npos) {
    const std::string_view v = trim_whitespace(t.substr(4));
    if (!v.empty() && !(v.front() >= '0' && v.front() <= '9')) {
      // One space per byte of indentation: a tab gives one space, and U+3000 (three bytes) gives
      // three.
      std::string out(indentation_bytes(line), ' ');
      out += "due: \"";
      out.append(v);
      out += "\"";
      return out;
    }
  }
  return std::string(line);
}

}  // namespace pellora::graph
