/*
 * Checks the JSON object writer: members come out compact, in call order, with the helper's
 * escapes. A text that fails UTF-8 validation anywhere in the object makes finish() answer none.
 */
#include "helpers/calendar-helper/json_line.h"

#include <gtest/gtest.h>

namespace pellora::calendar_helper {
namespace {

TEST(JsonObjectWriterTest, WritesCompactMembersWithTheHelpersEscapes) {
  JsonObjectWriter writer;
  writer.text("url", std::string("https://a.example/x?q=\"1\"\\\n\t\b\f\r\x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x93\x85"));
  // The smallest int64_t, written as a subtraction because the literal 9223372036854775808 does
  // not fit a signed 64-bit integer; it must still print in full.
  writer.integer("min", -9223372036854775807 - 1);
  writer.texts("none", {});
  writer.texts("two", {"a/b", ""});
  EXPECT_EQ(writer.finish(),
            "{\"url\":\"https:\\/\\/a.example\\/x?q=\\\"1\\\"\\\\\\n\\t\\b\\f\\r\\u0001\\u001f\x7f caf\xc3\xa9 "
            "\xf0\x9f\x93\x85\",\"min\":-9223372036854775808,\"none\":[],\"two\":[\"a\\/b\",\"\"]}");
}

TEST(JsonObjectWriterTest, TextThatIsNotUtf8FailsTheWholeObject) {
  // Each bad text sits in a list, after members that were valid, so the members already written
  // are discarded with it.
  const char* bad[] = {"\xc0\x80", "\x80", "caf\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x9f\xbf", "\xff"};
  for (const char* text : bad) {
    JsonObjectWriter writer;
    writer.text("ok", "fine");
    writer.texts("list", {"fine", text});
    EXPECT_FALSE(writer.finish().has_value()) << text;
  }
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80"));
}

}  // namespace
}  // namespace pellora::calendar_helper
