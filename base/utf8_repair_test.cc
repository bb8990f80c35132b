#include "base/utf8_repair.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora {
namespace {

TEST(Utf8RepairTest, EachMaximalIllFormedPartBecomesOneReplacement) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string text, replaced;
  } cases[] = {
      {"plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
      {"caf\xe9", "caf" + R},                        // Latin-1
      {"\xe2\x82", R},                                 // cut short at the end: one part
      {"\xf0\x9f\x98" "a", R + "a"},                   // cut short before ASCII
      {"\xc0\xaf", R + R},                             // overlong lead: never valid, byte by byte
      {"\xed\xa0\x80", R + R + R},                     // a surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},             // beyond U+10FFFF
      {"\x80\xbf", R + R},                             // stray continuation bytes
      {"a\xff" "b", "a" + R + "b"},                      // a byte that never starts a character
      {"\xf0\x9f\x98\x80\xf4\x90", "\xf0\x9f\x98\x80" + R + R},  // a valid character, then beyond U+10FFFF
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(with_invalid_utf8_replaced(c.text), c.replaced);
    EXPECT_EQ(is_valid_utf8(c.text), c.text == c.replaced);
  }
}

}  // namespace
}  // namespace pellora
