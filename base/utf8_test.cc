/*
 * Checks the UTF-8 decoder, validator and encoder against one table: the decoded first character
 * must match, and each valid row must re-encode to its exact bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora {
namespace {

TEST(Utf8Test, DecodesWellFormedCharactersAndStepsOverEachBadByte) {
  struct Case {
    std::string_view text;
    // -1 marks a malformed sequence.
    int32_t code_point;
    // Bytes consumed; every malformed row steps over exactly one byte.
    size_t length;
  };
  const Case cases[] = {
      {"A", 0x41, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc1\xbf", -1, 1},          // overlong
      {"\xe0\x9f\xbf", -1, 1},      // overlong
      {"\xed\xa0\x80", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xe2\x82", -1, 1},          // cut short
      {"\x80", -1, 1},              // stray continuation
      {"\xf8\x88\x80\x80", -1, 1},  // no such lead byte
  };
  for (const Case& c : cases) {
    const Utf8Char d = decode_utf8_char(c.text, 0);
    EXPECT_EQ(d.code_point, c.code_point) << c.text;
    EXPECT_EQ(d.length, c.length) << c.text;
    // Each row holds at most one character, so the whole string is valid exactly when its first
    // decode succeeds.
    EXPECT_EQ(is_valid_utf8(c.text), c.code_point >= 0) << c.text;
    if (c.code_point >= 0) {
      std::string encoded;
      append_utf8(encoded, static_cast<char32_t>(c.code_point));
      EXPECT_EQ(encoded, c.text);
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  // One bad byte after valid multi-byte text fails the whole string.
  EXPECT_FALSE(is_valid_utf8("ok \xe2\x82\xac then \xff"));
}

}  // namespace
}  // namespace pellora
