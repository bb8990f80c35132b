/*
 * Implements the text-key functions. Most walk their UTF-8 input one character at a time with
 * decode_utf8_char, classify it with is_letter_or_digit or the base whitespace test, and then
 * copy, replace or drop its bytes. A negative code point marks a malformed sequence, and the _cp
 * helpers put it in neither class, so it acts as a separator wherever the class decides. slugify
 * skips decoding for ASCII-only text; the other paths rely on ICU properties and the base
 * library's lower- and upper-casing.
 */
#include "core/graph/index/text_keys.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>

namespace pellora::graph {
namespace {

bool is_ascii(std::string_view s) {
  // Decides slugify's fast path; an empty text counts as ASCII.
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

bool is_ascii_alnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

char ascii_lower_byte(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Negative code points are rejected before the cast, which would otherwise turn them into huge
// char32_t values.
bool is_letter_or_digit_cp(int32_t cp) { return cp >= 0 && is_letter_or_digit(static_cast<char32_t>(cp)); }
bool is_whitespace_cp(int32_t cp) { return cp >= 0 && is_unicode_whitespace(static_cast<char32_t>(cp)); }

// Appends each character of text, passed through fold_latin1_accent; malformed bytes unchanged.
void append_folded(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_char(text, i);
    if (d.code_point < 0) {
      out.push_back(text[i]);
    } else {
      append_utf8(out, fold_latin1_accent(static_cast<char32_t>(d.code_point)));
    }
    i += d.length;
  }
}

// Splits at every occurrence of sep, passing each piece (possibly empty) to fn in order.
template <typename Fn>
void for_each_piece(std::string_view text, std::string_view sep, Fn fn) {
  size_t start = 0;
  while (true) {
    // "a,,b" with "," gives "a", an empty piece and "b"; text without sep gives the whole text as
    // one piece.
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
  // ASCII is decided by byte ranges alone, so ASCII punctuation never reaches ICU. Above it, "é"
  // is Alphabetic, "²" is No and "Ⅻ" is Nl, so all three count.
  if (c < 0x80) return is_ascii_alnum(static_cast<unsigned char>(c));
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_char(text, i);
    const bool space = is_whitespace_cp(d.code_point);
    // A malformed sequence is not whitespace, so it stays inside a word. "  a  bc " gives "a" and
    // "bc".
    if (space && in_word) {
      words.push_back(text.substr(word_start, i - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = i;
      in_word = true;
    }
    i += d.length;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text.size(), '\0');
  // Byte-wise: every byte of a multibyte UTF-8 sequence is 0x80 or above and passes unchanged, so
  // the length is kept.
  std::transform(text.begin(), text.end(), out.begin(), ascii_lower_byte);
  return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_byte(a[i]) != ascii_lower_byte(b[i])) return false;
  }
  return true;
}

std::string slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_dash = false;
  // For ASCII-only text, byte tests give the same result as the Unicode path without decoding.
  if (is_ascii(text)) {
    for (char ch : text) {
      if (is_ascii_alnum(static_cast<unsigned char>(ch))) {
        // pending_dash records a gap, an empty out suppresses a leading dash, and a trailing gap
        // is never written. "Hello, World!" gives "hello-world".
        if (pending_dash && !out.empty()) out.push_back('-');
        pending_dash = false;
        out.push_back(ascii_lower_byte(ch));
      } else {
        pending_dash = true;
      }
    }
    return out;
  }
  // Lower-cased first, so both the classification and the kept bytes come from the lowered text.
  const std::string lowered = lower_case_text(text);
  for (size_t i = 0; i < lowered.size();) {
    const Utf8Char d = decode_utf8_char(lowered, i);
    if (is_letter_or_digit_cp(d.code_point)) {
      if (pending_dash && !out.empty()) out.push_back('-');
      pending_dash = false;
      out.append(lowered, i, d.length);
    } else {
      pending_dash = true;
    }
    i += d.length;
  }
  return out;
}

char32_t fold_latin1_accent(char32_t c) {
  // Only small letters are mapped; capitals U+00C0..U+00DE pass unchanged, so callers lower-case
  // first. "é" (U+00E9) falls in U+00E8..U+00EB and gives "e".
  if (c < 0xE0 || c > 0xFF) return c;
  if (c <= 0xE5) return U'a';
  if (c == 0xE7) return U'c';
  if (c >= 0xE8 && c <= 0xEB) return U'e';
  if (c >= 0xEC && c <= 0xEF) return U'i';
  if (c == 0xF1) return U'n';
  if (c >= 0xF2 && c <= 0xF6) return U'o';
  if (c >= 0xF9 && c <= 0xFC) return U'u';
  if (c == 0xFD || c == 0xFF) return U'y';
  return c;  // æ ð ÷ ø þ
}

std::string name_key_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string one;  // the lower-case form of one character above Latin-1
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_char(text, i);
    if (d.code_point < 0) {
      out.push_back(text[i]);
    } else if (d.code_point < 0x100) {
      // Below U+0100 full lower case is one character: A-Z and U+00C0..U+00DE (but U+00D7 ×)
      // move up by 0x20, everything else maps to itself.
      char32_t c = static_cast<char32_t>(d.code_point);
      // "É" (U+00C9) plus 0x20 is U+00E9, which then folds to "e". "ß" (U+00DF) lies outside both
      // ranges and stays as it is.
      if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
      append_utf8(out, fold_latin1_accent(c));
    } else {
      // Mapped alone, so that no context (final sigma) applies.
      one.clear();
      // One character may lower-case to several, for example "İ" to "i" plus a combining dot, so
      // the result is folded character by character. one is reused to avoid an allocation per
      // character.
      append_lower_case(text.substr(i, d.length), one);
      append_folded(one, out);
    }
    i += d.length;
  }
  return out;
}

std::string dashes_to_spaces(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

std::string non_alnum_to_dash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_char(text, i);
    if (is_letter_or_digit_cp(d.code_point)) {
      out.append(text, i, d.length);
    } else {
      // One "-" per character, and runs are not merged: "a, b" gives "a--b".
      out.push_back('-');
    }
    i += d.length;
  }
  return out;
}

std::string keep_alphanumerics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_char(text, i);
    // "O'Neil 3" gives "ONeil3".
    if (is_letter_or_digit_cp(d.code_point)) out.append(text, i, d.length);
    i += d.length;
  }
  return out;
}

std::vector<std::string> keyword_tokens(std::string_view text, std::span<const std::string_view> stop_words) {
  std::vector<std::string> tokens;
  auto consider = [&](std::string_view piece) {
    // Length is in bytes: "één" (5 bytes) is kept, "abc" is not. Stop words are compared byte for
    // byte, so their case matters.
    if (piece.size() < 4) return;
    if (std::find(stop_words.begin(), stop_words.end(), piece) != stop_words.end()) return;
    tokens.emplace_back(piece);
  };
  size_t piece_start = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_char(text, i);
    if (!is_letter_or_digit_cp(d.code_point)) {
      consider(text.substr(piece_start, i - piece_start));
      // Skips the separator's bytes; consecutive separators give empty pieces, which the length
      // test drops.
      piece_start = i + d.length;
    }
    i += d.length;
  }
  // The last piece has no separator after it.
  consider(text.substr(piece_start));
  return tokens;
}

std::vector<std::string> extract_topic_keywords(std::string_view text) {
  return keyword_tokens(lower_case_text(text), TOPIC_STOP_WORDS);
}

std::string title_case_words(std::string_view word) {
  std::string out;
  if (word.empty()) return out;
  out.reserve(word.size());
  const Utf8Char first = decode_utf8_char(word, 0);
  // A malformed first sequence (negative code point) also takes this branch and is copied
  // unchanged.
  if (first.code_point < 0x80) {
    const char ch = word[0];
    out.push_back((ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch);
  } else {
    // Mapped alone: the full upper case of one character, without context.
    append_upper_case(word.substr(0, first.length), out);
  }
  // "ÉMILE" gives "Émile", and "oDYSSEUS" gives "Odysseus".
  out += lower_case_text(word.substr(first.length));
  return out;
}

std::vector<std::string> strip_handle_prefix(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    std::string_view t = trim_whitespace(text);
    while (!t.empty() && t.front() == '@') t.remove_prefix(1);
    t = trim_whitespace(t);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> split_people_list(std::string_view text) {
  std::vector<std::string> out;
  // "Ann, , Bo," gives "Ann" and "Bo".
  for_each_piece(text, ",", [&](std::string_view piece) {
    const std::string_view t = trim_whitespace(piece);
    if (!t.empty()) out.emplace_back(t);
  });
  return out;
}

std::vector<std::string> split_with_names(std::span<const std::string> pieces) {
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    // The spaces are part of the separator, so "with" at the start of a piece or inside "Wither"
    // never splits. "Ann with Bo" gives "Ann" and "Bo".
    for_each_piece(piece, " with ", [&](std::string_view part) {
      const std::string_view t = trim_whitespace(part);
      if (!t.empty()) out.emplace_back(t);
    });
  }
  return out;
}

std::string normalize_text_key(std::optional<std::string_view> text) {
  if (!text) return {};
  std::string joined;
  joined.reserve(text->size());
  // Every run of Unicode whitespace becomes one space, and none is kept at either end: " Ann\tLee
  // " gives "ann lee". A present text that is empty or all whitespace also gives empty.
  for (std::string_view word : split_words(*text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return lower_case_text(joined);
}

}  // namespace pellora::graph
