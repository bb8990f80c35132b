#include "base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellora {
namespace {

TEST(UnicodeTextTest, WhiteSpaceIsTheUnicodePropertyAndMalformedBytesAreNone) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<uint32_t>(c);
  }
  // A zero-width space and the byte-order mark look blank but are not White_Space.
  for (char32_t c : {U'a', U'\0', U'\x1c', U'\u200b', U'\ufeff'}) {
    EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeTextTest, TrimsWhiteSpaceCharactersAtEitherEnd) {
  struct Case {
    std::string_view text, trimmed, end_trimmed;
    size_t leading;
  };
  const Case cases[] = {
      {"", "", "", 0},
      {" \t", "", "", 2},
      {"\u3000a b\u00a0", "a b", "\u3000a b", 3},
      // A lone continuation byte or a cut sequence is no white space and stays.
      {" \x80 ", "\x80", " \x80", 1},
      {"a\xe3\x80", "a\xe3\x80", "a\xe3\x80", 0},
      {"\xe3\x80\x80\xe3\x80", "\xe3\x80", "\xe3\x80\x80\xe3\x80", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_whitespace(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_end_whitespace(c.text), c.end_trimmed) << c.text;
    EXPECT_EQ(leading_whitespace_length(c.text), c.leading) << c.text;
  }
}

TEST(UnicodeTextTest, FullCaseMappingWithFinalSigmaAndMalformedBytesCopied) {
  EXPECT_EQ(lower_case_text("ABC xyz"), "abc xyz");
  // Final sigma at the end of a word only.
  EXPECT_EQ(lower_case_text("\u039f\u0394\u039f\u03a3 \u03a3\u0391"), "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1");
  EXPECT_EQ(lower_case_text("\u0130"), "i\u0307");  // full mapping, not Turkish
  EXPECT_EQ(lower_case_text("A\xffZ"), "a\xffz");
  std::string upper = "x";
  append_upper_case("stra\u00dfe", upper);
  EXPECT_EQ(upper, "xSTRASSE");
  std::string lower = "Q";
  append_lower_case("\u00c0B", lower);
  EXPECT_EQ(lower, "Q\u00e0b");
}

}  // namespace
}  // namespace pellora
