// Text keys: the graph engine never compares raw names, only keys derived from them.
//
// Every function here is pure, takes UTF-8 text and returns new owned text; none fails and none
// limits the length of its input (callers bound what they pass). A byte sequence that is not
// well-formed UTF-8 counts as neither a letter, a digit nor whitespace; functions that keep
// characters, lower-casing included, copy it unchanged.
//
// Two character classes are used throughout:
//   letter or digit: ASCII A-Z, a-z, 0-9; above U+007F a character with the Unicode Alphabetic
//                    property or a numeric general category (Nd, Nl, No).
//   whitespace:      the Unicode White_Space property.
// and three lower-casing modes:
//   string lower-casing:    Unicode full lower case over the whole text, with the final-sigma rule.
//   character lower-casing: Unicode full lower case of each character on its own (no context).
//   ASCII lower-casing:     only A-Z change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace pellora::graph {

// ---- Character classes and the shared text helpers ----
// (UTF-8 decoding, white space, trimming and string lower-casing come from base/.)

bool is_letter_or_digit(char32_t c);

// The maximal runs of non-whitespace characters, in order; views into the argument.
std::vector<std::string_view> split_words(std::string_view text);

// ASCII lower-casing: only A-Z change.
std::string ascii_lower(std::string_view text);

// Equality after ASCII lower-casing of both sides.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

// Reads a text line by line: lines end at each line feed, a carriage return right before the line
// feed belongs to the separator, and the text after the last line feed is a line only when it is
// not empty (an empty text has no lines). Lines are views into the text.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // Stores the next line and returns true, or returns false when no line is left.
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      line = rest_;
      rest_ = {};
      return true;
    }
    size_t end = lf;
    if (end > 0 && rest_[end - 1] == '\r') --end;
    line = rest_.substr(0, end);
    rest_.remove_prefix(lf + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// ---- Keys ----

// String lower-casing, every character that is not a letter or digit turned into "-", then the
// empty pieces between "-" dropped: no "-" at either end, never two in a row. May be empty, which
// callers treat as "no person". ‘Ana María O'Neil’ gives ‘ana-maría-o-neil’.
std::string slugify(std::string_view text);

// Character lower-casing of each character, each result passed through fold_latin1_accent.
// Nothing is removed: ‘Émile Zola’ gives ‘emile zola’.
std::string name_key_fold(std::string_view text);

// Folds the accented small letters of U+00E0..U+00FF to their base letter; æ, ð, ÷, ø and þ and
// every character outside that block are returned unchanged.
char32_t fold_latin1_accent(char32_t c);

// Every "-" becomes a space.
std::string dashes_to_spaces(std::string_view text);

// Every character that is not a letter or digit becomes "-" (letters keep their case and accents).
std::string non_alnum_to_dash(std::string_view text);

// Every character that is not a letter or digit is removed.
std::string keep_alphanumerics(std::string_view text);

// The pieces between characters that are not letters or digits, kept when at least 4 bytes long
// and not byte-equal to a stop word; in text order, duplicates kept.
std::vector<std::string> keyword_tokens(std::string_view text, std::span<const std::string_view> stop_words);

inline constexpr std::array<std::string_view, 33> TOPIC_STOP_WORDS = {
    "a",      "an",   "and",     "as",   "at",      "by",         "for",    "from",   "in",
    "of",     "on",   "or",      "the",  "to",      "with",       "we",     "should", "will",
    "be",     "is",   "are",     "use",  "using",   "meeting",    "call",   "sync",   "chat",
    "discussion", "review", "update", "weekly", "daily", "standup"};

// String lower-casing, then keyword_tokens with TOPIC_STOP_WORDS.
std::vector<std::string> extract_topic_keywords(std::string_view text);

// The first character by the full upper-case mapping (‘ß’ gives ‘SS’), the rest string
// lower-cased. For one word; callers title-case a name word by word.
std::string title_case_words(std::string_view word);

// Each text trimmed, stripped of every leading "@", trimmed again; empty results dropped.
std::vector<std::string> strip_handle_prefix(std::span<const std::string> texts);

// The trimmed, non-empty pieces between ",".
std::vector<std::string> split_people_list(std::string_view text);

// Each piece split at every " with " (case-sensitive), parts trimmed, empty parts dropped; one
// flat list in order.
std::vector<std::string> split_with_names(std::span<const std::string> pieces);

// The words of the text joined with one space, string lower-cased; absent gives empty.
std::string normalize_text_key(std::optional<std::string_view> text);

}  // namespace pellora::graph
