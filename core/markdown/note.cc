/*
 * Cuts a note at its dash fences and splits a free-text attendee line into distinct names.
 * split_frontmatter only scans for fixed markers and returns views into its input.
 * parse_attendees_raw walks the line comma by comma, drops empty and "none" pieces, strips a
 * trailing bracketed note through name_of, and keeps the first spelling of each lower-cased name.
 */
#include "core/markdown/note.h"

#include <unordered_set>

#include "base/unicode_text.h"

namespace pellora::markdown {
namespace {

// Matches exactly four bytes and folds ASCII letters only, so "nonee" and "Nones" stay as names.
bool is_none(std::string_view piece) {
  if (piece.size() != 4) return false;
  constexpr std::string_view NONE = "none";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = piece[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != NONE[i]) return false;
  }
  return true;
}

// The name before a trailing "(...)" or "<...>", when there is one.
std::string_view name_before(std::string_view piece, char open) {
  // Drops the closing bracket and takes the last opener, so "Cy (Ops) (Lead)" gives "Cy (Ops)".
  // With no opener, or nothing before it as in "(Guest)", the result is empty.
  std::string_view inner = piece.substr(0, piece.size() - 1);
  std::size_t at = inner.rfind(open);
  if (at == std::string_view::npos) return {};
  return trim_whitespace(inner.substr(0, at));
}

std::string_view name_of(std::string_view piece) {
  // piece is never empty here, because the caller skips empty pieces first.
  if (piece.back() == ')') {
    std::string_view name = name_before(piece, '(');
    return name.empty() ? piece : name;
  }
  if (piece.back() == '>') {
    std::string_view name = name_before(piece, '<');
    return name.empty() ? piece : name;
  }
  return piece;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_frontmatter(std::string_view note) {
  constexpr std::string_view DASHES = "---";
  constexpr std::string_view CLOSING = "\n---";
  if (note.substr(0, DASHES.size()) != DASHES) return {std::string_view(), note};
  // Searching from offset 3 lets the very next line close the block: "---\n---" gives empty front
  // matter.
  std::size_t closing = note.find(CLOSING, DASHES.size());
  if (closing == std::string_view::npos) return {std::string_view(), note};
  std::string_view frontmatter = note.substr(DASHES.size(), closing - DASHES.size());
  std::size_t after_dashes = closing + CLOSING.size();
  std::size_t line_end = note.find('\n', after_dashes);
  // The rest of the closing fence's line is skipped, so "--- words\nBody" yields "Body".
  std::string_view body = line_end == std::string_view::npos ? note.substr(after_dashes) : note.substr(line_end + 1);
  return {frontmatter, body};
}

std::vector<std::string> parse_attendees_raw(std::string_view text) {
  std::vector<std::string> names;
  // The comparison key of each name, computed once; a 256 KiB front matter may list 50,000 names.
  std::unordered_set<std::string> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        trim_whitespace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && !is_none(piece)) {
      std::string_view name = name_of(piece);
      // The lower-cased key, not the kept text, decides duplicates, so "Ana Ruiz (Design), ana
      // ruiz" keeps only "Ana Ruiz".
      if (keys.insert(lower_case_text(trim_whitespace(name))).second) names.emplace_back(name);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

}  // namespace pellora::markdown
