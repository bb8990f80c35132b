#include "base/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <new>

#include "base/utf8.h"

namespace pellora {
namespace {

bool is_whitespace_cp(int32_t cp) { return cp >= 0 && is_unicode_whitespace(static_cast<char32_t>(cp)); }

char ascii_lower_byte(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// ICU takes at most INT32_MAX bytes per call. Larger texts are mapped in pieces cut at character
// boundaries; only the final-sigma context at a cut (every 2 GiB) could be lost, and no caller
// passes texts anywhere near that size.
template <typename MapFn>
void map_case_utf8(std::string_view text, std::string& out, MapFn map) {
  icu::StringByteSink<std::string> sink(&out);
  while (!text.empty()) {
    size_t piece = text.size();
    if (piece > static_cast<size_t>(INT32_MAX)) {
      piece = static_cast<size_t>(INT32_MAX);
      while (piece > 0 && is_utf8_continuation(static_cast<unsigned char>(text[piece]))) --piece;
      if (piece == 0) piece = static_cast<size_t>(INT32_MAX);
    }
    UErrorCode status = U_ZERO_ERROR;
    map(icu::StringPiece(text.data(), static_cast<int32_t>(piece)), sink, status);
    // Case mapping with a byte sink fails only on allocation failure, which leaves as every other
    // one does: a text kept as it was would read as a different name.
    if (U_FAILURE(status)) throw std::bad_alloc();
    text.remove_prefix(piece);
  }
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

size_t leading_whitespace_length(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char d = decode_utf8_char(text, begin);
    if (!is_whitespace_cp(d.code_point)) break;
    begin += d.length;
  }
  return begin;
}

std::string_view trim_end_whitespace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character; a stray continuation byte is malformed and
    // therefore not white space.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_utf8_continuation(static_cast<unsigned char>(text[start]))) --start;
    const Utf8Char d = decode_utf8_char(text, start);
    if (start + d.length != end || !is_whitespace_cp(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text) {
  return trim_end_whitespace(text.substr(leading_whitespace_length(text)));
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), ascii_lower_byte);
    return out;
  }
  out.reserve(text.size());
  append_lower_case(text, out);
  return out;
}

void append_lower_case(std::string_view text, std::string& out) {
  map_case_utf8(text, out, [](icu::StringPiece p, icu::ByteSink& sink, UErrorCode& st) {
    icu::CaseMap::utf8ToLower("", 0, p, sink, nullptr, st);
  });
}

void append_upper_case(std::string_view text, std::string& out) {
  map_case_utf8(text, out, [](icu::StringPiece p, icu::ByteSink& sink, UErrorCode& st) {
    icu::CaseMap::utf8ToUpper("", 0, p, sink, nullptr, st);
  });
}

}  // namespace pellora
