/*
 * Checks the text-key helpers against fixed tables of inputs and expected outputs. It also checks
 * the Latin paths of name_key_fold and lower_case_text against ICU for every code point below
 * U+0250. Each table test runs its cases through one helper and reports the failing input.
 */
#include "core/graph/index/text_keys.h"

#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <string>
#include <vector>

namespace pellora::graph {
namespace {

using Strings = std::vector<std::string>;

// Encodes a code point as one, two or three UTF-8 bytes, chosen by the thresholds 0x80 and 0x800.
// For example, U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
std::string utf8(char32_t c) {
  char buf[4];
  int len = 0;
  if (c < 0x80) {
    buf[len++] = static_cast<char>(c);
  } else if (c < 0x800) {
    buf[len++] = static_cast<char>(0xC0 | (c >> 6));
    buf[len++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    buf[len++] = static_cast<char>(0xE0 | (c >> 12));
    buf[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[len++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  return std::string(buf, len);
}

std::string icu_lower(const std::string& s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects ICU's root case rules, with no options and no edits record. A failure
  // fails the calling test, but whatever was written is still returned.
  icu::CaseMap::utf8ToLower("", 0, s, sink, nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

struct TextCase {
  std::string input;
  std::string expected;
};

// Slugs are lower-cased. Each run of code points that are neither letters nor digits becomes one
// dash, with no dash at either end. Such runs include apostrophes, underscores, and no-break, em,
// ideographic and zero-width spaces. Input with no letter or digit gives an empty slug.
TEST(TextKeys, Slugify) {
  const TextCase cases[] = {
      {"Ana María O'Neil", "ana-maría-o-neil"},
      {"  Dr. Bob  ", "dr-bob"},
      {"Hello_World--2024", "hello-world-2024"},
      {"---", ""},
      {"", ""},
      {"!!!", ""},
      {"   ", ""},
      {"Émile Zola", "émile-zola"},
      // Final sigma: the capital sigma ending a word becomes the final form.
      {"ΟΔΟΣ ΣΑΣ", "\u03bf\u03b4\u03bf\u03c2-\u03c3\u03b1\u03c2"},
      // Dotted capital I lower-cases to i + combining dot above, which is no letter.
      {"İzmir", "i-zmir"},
      {"Room \u0663 \u216B x\u00B2", "room-\u0663-\u217b-x\u00b2"},
      {"Ana\u00A0Lima\u2003Bo\u3000Cy\u200BDi\u2019s", "ana-lima-bo-cy-di-s"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.input), c.expected) << c.input;
}

// Lower-cases without word context and folds accented Latin-1 letters to their base letter. æ, ø,
// ß, ð, þ, × and ÷ keep their shape, and punctuation and space runs are left as they are.
TEST(TextKeys, NameKeyFold) {
  const TextCase cases[] = {
      {"Émile Zola", "emile zola"},
      {"Ærø", "ærø"},
      {"ÀÁÂÃÄÅ Ç ÈÉÊË ÌÍÎÏ Ñ ÒÓÔÕÖ ÙÚÛÜ Ý Ÿ", "aaaaaa c eeee iiii n ooooo uuuu y y"},
      {"×÷ßÐÞ", "×÷ßðþ"},
      // No context: a word-final capital sigma still becomes the medial form.
      {"ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c3"},
      {"İ", "i\u0307"},
      {"O'Neil-Smith  2", "o'neil-smith  2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_key_fold(c.input), c.expected) << c.input;
}

TEST(TextKeys, NameKeyFoldLatinFastPathMatchesIcu) {
  for (char32_t c = 0; c < 0x250; ++c) {
    const std::string ch = utf8(c);
    std::string reference;
    // The reference lower-cases with ICU, decodes the result into code points, folds each one and
    // re-encodes it. É therefore gives é, then e.
    for (char32_t lc : [&] {
           std::u32string cps;
           const std::string lower = icu_lower(ch);
           for (size_t i = 0; i < lower.size();) {
             const auto b = static_cast<unsigned char>(lower[i]);
             // The sequence length comes from the lead byte: below 0x80 is one byte, below 0xE0
             // two, otherwise three.
             const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
             char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : (b & 0x0F);
             for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(lower[i + k]) & 0x3F);
             cps.push_back(cp);
             i += n;
           }
           return cps;
         }()) {
      reference += utf8(fold_latin1_accent(lc));
    }
    EXPECT_EQ(name_key_fold(ch), reference) << std::hex << static_cast<uint32_t>(c);
    // Byte-for-byte agreement with ICU also covers code points whose lower case is longer, such as
    // İ.
    EXPECT_EQ(lower_case_text(ch), icu_lower(ch)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(TextKeys, FoldLatin1AccentBlock) {
  const std::u32string expected = U"aaaaaaæceeeeiiiiðnooooo÷øuuuuyþy";
  ASSERT_EQ(expected.size(), 32u);
  for (char32_t c = 0xE0; c <= 0xFF; ++c) EXPECT_EQ(fold_latin1_accent(c), expected[c - 0xE0]) << static_cast<uint32_t>(c);
  // Outside U+00E0 to U+00FF, capitals such as É are returned unchanged, so folding only helps on
  // text that is already lower-cased.
  for (char32_t c : {U'a', U'\u00C9', U'\u00DF', U'\u0101', U'\u03C3'}) EXPECT_EQ(fold_latin1_accent(c), c);
}

// Each code point is replaced one for one and runs are not collapsed, so '!' followed by a
// no-break space gives two dashes.
TEST(TextKeys, CharacterMaps) {
  EXPECT_EQ(dashes_to_spaces("a-b--c d"), "a b  c d");
  EXPECT_EQ(non_alnum_to_dash("Ana María!\u00A0x"), "Ana-María--x");
  EXPECT_EQ(keep_alphanumerics("O'Neil-Smith 3rd"), "ONeilSmith3rd");
  EXPECT_EQ(keep_alphanumerics("Zoë \u0663!"), "Zoë\u0663");
  EXPECT_EQ(keep_alphanumerics("--- !"), "");
}

TEST(TextKeys, LetterOrDigitAndWhitespaceClasses) {
  for (char32_t c : {U'a', U'Z', U'0', U'\u00E9', U'\u00AA', U'\u0663', U'\u216B', U'\u00B2', U'\u4E2D'}) {
    EXPECT_TRUE(is_letter_or_digit(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'_', U'-', U'\'', U' ', U'\u2019', U'\u0307', U'\u200B', U'\u00A0'}) {
    EXPECT_FALSE(is_letter_or_digit(c)) << static_cast<uint32_t>(c);
  }
  // The whitespace set includes the no-break spaces and the line and paragraph separators. It
  // excludes the zero-width space, U+180E and U+FEFF.
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF'}) EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<uint32_t>(c);
}

TEST(TextKeys, TrimAndWords) {
  EXPECT_EQ(trim_whitespace("\u00A0\u2003 Ana Lima \u3000\u0085"), "Ana Lima");
  EXPECT_EQ(trim_whitespace("\u200BAna"), "\u200BAna");
  EXPECT_EQ(trim_whitespace(" \t\r\n"), "");
  EXPECT_EQ(trim_whitespace(""), "");
  // A stray continuation byte is not whitespace and stays.
  EXPECT_EQ(trim_whitespace(" Ana \x80 "), "Ana \x80");
  // Splits on any whitespace run, returns views into the input and never yields an empty word.
  const std::vector<std::string_view> words = split_words(" a\u2028b\u00A0 c\t");
  EXPECT_EQ(words, (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_words(" \u3000 ").empty());
}

TEST(TextKeys, CaseHelpers) {
  // The sigma ending a word takes the final form; the lone Σ does not.
  EXPECT_EQ(lower_case_text("ΟΔΟΣ Σ"), "\u03bf\u03b4\u03bf\u03c2 \u03c3");
  EXPECT_EQ(lower_case_text("ÉTÉ"), "été");
  // Only A to Z are touched. Comparison also needs equal length, so É and é differ.
  EXPECT_EQ(ascii_lower("ÉTÉ Ab"), "ÉtÉ ab");
  EXPECT_TRUE(equals_ascii_ignore_case("Ana LIMA", "ana lima"));
  EXPECT_FALSE(equals_ascii_ignore_case("Émile", "émile"));
  EXPECT_FALSE(equals_ascii_ignore_case("Ana", "Ana "));
}

// Keywords are lower-cased words, kept in order with repeats. A word needs four bytes, so 'abc' is
// dropped.
TEST(TextKeys, TopicKeywords) {
  struct Case {
    std::string input;
    Strings expected;
  };
  const Case cases[] = {
      {"Weekly sync: Budget review for Q3", {"budget"}},
      {"Été planning", {"été", "planning"}},
      {"Roadmap roadmap", {"roadmap", "roadmap"}},
      {"ÉÉ abc abcd", {"éé", "abcd"}},  // 4 bytes in two characters is long enough
      {"Hiring\u00A0plan\u2014Q4 \u0663\u0663\u0663\u0663", {"hiring", "plan", "\u0663\u0663\u0663\u0663"}},
      {"", {}},
      {"::: --- ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_topic_keywords(c.input), c.expected) << c.input;
}

TEST(TextKeys, KeywordTokensMatchStopWordsByteForByte) {
  // Stop words match exact bytes: 'Meeting' survives, while the comma-split 'meeting' and 'update'
  // go.
  EXPECT_EQ(keyword_tokens("Meeting meeting,update", TOPIC_STOP_WORDS), (Strings{"Meeting"}));
  const std::string_view none[] = {"abcd"};
  EXPECT_EQ(keyword_tokens("abcd abcde", none), (Strings{"abcde"}));
}

// The first character of each word is fully upper-cased, not title-cased: ß gives 'SS' and U+01C6
// gives U+01C4. The rest is lower-cased. An apostrophe does not start a new word, and a leading
// digit counts as the first character.
TEST(TextKeys, TitleCaseWords) {
  const TextCase cases[] = {
      {"", ""},
      {"JOHN", "John"},
      {"o'NEIL", "O'neil"},
      {"ßen", "SSen"},
      {"éMILE", "Émile"},
      {"ΟΔΟΣ", "\u039f\u03b4\u03bf\u03c2"},
      {"\u01C6emal", "\u01C4emal"},
      {"42ABC", "42abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_case_words(c.input), c.expected) << c.input;
}

TEST(TextKeys, ListSplitting) {
  // Trims each entry, removes all leading '@' and the whitespace after them, and drops entries
  // left empty.
  EXPECT_EQ(strip_handle_prefix(Strings{" @@alice ", "@", "  "}), (Strings{"alice"}));
  EXPECT_EQ(strip_handle_prefix(Strings{"@ bob", "\u00A0@carol\u3000", "a@b"}), (Strings{"bob", "carol", "a@b"}));
  EXPECT_EQ(split_people_list(" Alice , ,Bob "), (Strings{"Alice", "Bob"}));
  EXPECT_EQ(split_people_list(""), Strings{});
  EXPECT_EQ(split_people_list(" , "), Strings{});
  // Only a lower-case ' with ' splits, so 'With', 'withheld' and a leading 'with' leave the entry
  // whole.
  EXPECT_EQ(split_with_names(Strings{"Sync with Ana with Bo", " with "}), (Strings{"Sync", "Ana", "Bo"}));
  EXPECT_EQ(split_with_names(Strings{"Sync With Ana", "withheld", "with Ana"}),
            (Strings{"Sync With Ana", "withheld", "with Ana"}));
}

TEST(TextKeys, NormalizeTextKey) {
  EXPECT_EQ(normalize_text_key(std::nullopt), "");
  EXPECT_EQ(normalize_text_key("   "), "");
  EXPECT_EQ(normalize_text_key("  Send   THE deck "), "send the deck");
  // Joined before lower-casing: each word-final sigma takes the final form, a lone one does not.
  EXPECT_EQ(normalize_text_key("ΟΔΟΣ\u3000\tΣ"), "\u03bf\u03b4\u03bf\u03c2 \u03c3");
}

// A '\r' is dropped only before '\n'. A final newline adds no empty line.
TEST(TextKeys, LineReader) {
  auto lines_of = [](std::string_view text) {
    std::vector<std::string_view> lines;
    LineReader reader(text);
    std::string_view line;
    while (reader.next(line)) lines.push_back(line);
    return lines;
  };
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(lines_of("a\r\nb\n\nc\r"), (Views{"a", "b", "", "c\r"}));
  EXPECT_EQ(lines_of("x\n"), (Views{"x"}));
  EXPECT_EQ(lines_of("\n"), (Views{""}));
  EXPECT_EQ(lines_of("\r\n\r"), (Views{"", "\r"}));
  EXPECT_TRUE(lines_of("").empty());
}

TEST(TextKeys, MalformedBytesAreKeptAndSeparate) {
  // Invalid bytes are kept: slugify treats 0xFF as a separator, and a truncated lead byte survives
  // lower-casing.
  EXPECT_EQ(slugify("ab\xff" "cd"), "ab-cd");
  EXPECT_EQ(name_key_fold("É\xff"), "e\xff");
  EXPECT_EQ(lower_case_text("É\xc3"), "é\xc3");
  EXPECT_EQ(title_case_words("\xe9t\xc3\xa9"), "\xe9t\xc3\xa9");
}

}  // namespace
}  // namespace pellora::graph
