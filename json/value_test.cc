/*
 * Exercises parse, the number and string conversions, the lazy Array and Object views, the nesting
 * limit, check_kept and the UTF-8 validator, each through small tables of texts. Most tests go
 * through must_parse, so a text that unexpectedly fails to parse shows up as a test failure while
 * the test carries on with a null Value. The depth tests rely on the views checking the limit only
 * when a reader descends, while the syntax check itself walks any depth.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pellora::json {
namespace {

using namespace std::string_literals;

// The nesting limit used by default; the depth tests build arrays of exactly kLimit and kLimit + 1
// levels, so changing it changes what those tests prove.
constexpr uint32_t kLimit = 127;

// Records a failure instead of aborting and falls back to a null that belongs to no text; the
// returned view points into `text`, so callers pass strings that outlive it.
Value must_parse(std::string_view text, uint32_t max_depth = kLimit) {
  Result<Value> value = parse(text, max_depth);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error());
  return value.ok() ? *value : Value();
}

// For example, depth 3 gives "[[[]]]", whose innermost array lies at depth 3.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Descends through the first element of nested arrays; returns how many levels it could enter.
size_t enterable_levels(Value value) {
  // Counts each successful to_array and stops at the first one that fails or at an empty array.
  // With nested_arrays(128) and a limit of 127, levels 1 to 127 enter, and the array at depth 128
  // fails, giving 127.
  size_t levels = 0;
  while (value.type() == Type::kArray) {
    Result<Array> array = value.to_array();
    if (!array.ok()) break;
    ++levels;
    if (array->empty()) break;
    value = *array->begin();
  }
  return levels;
}

// The last three texts are syntactically valid JSON whose content only fails to_text or to_double.
TEST(JsonParse, AcceptsExactlyOneValueWithJsonWhitespaceAround) {
  for (std::string text : {"0"s, "-0"s, " \t\r\n{\"a\":[1,2.5e-3,-7,true,false,null,\"x\"]} \n"s, "[]"s, "{}"s,
                           "1E+2"s, "\"\""s,
                           // Only syntax is checked here: these fail later, and only if a reader keeps them.
                           "\"\\ud800\""s, "\"\xff\""s, "1e999"s}) {
    EXPECT_TRUE(parse(text, kLimit).ok()) << text;
  }
}

// "\f1" fails because form feed is not JSON whitespace. The last text shows that a bad escape is
// refused even inside a string no reader ever keeps.
TEST(JsonParse, RefusesEverythingElse) {
  for (std::string text : {""s, " \n\t\r"s, "\xEF\xBB\xBF{}"s, "01"s, "-01"s, "-"s, "+1"s, "1."s, ".5"s, "1e"s,
                           "1e+"s, "NaN"s, "Infinity"s, "tru"s, "nul"s, "True"s, "[1,]"s, "{\"a\":1,}"s,
                           "{\"a\" 1}"s, "{1:2}"s, "[1 2]"s, "["s, "{\"a\":"s, "\"abc"s, "\"a\x01\""s,
                           "\"a\x1f\""s, "\"tab\there\""s, "\"\\x\""s, "\"\\u12G4\""s, "\"\\u123\""s, "{} {}"s,
                           "{}\0"s, "{\"a\":1}x"s, "1 2"s, "\f1"s, "[\"skip\",\"\\q\"]"s}) {
    EXPECT_FALSE(parse(text, kLimit).ok()) << text;
  }
}

// Offsets count from zero: the `x` is byte 8, and the raw newline inside the string is byte 3.
TEST(JsonParse, ReportsTheOffsetOfTheFault) {
  Result<Value> trailing = parse("{\"a\":1} x", kLimit);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error(), "trailing characters at byte 8");
  Result<Value> control = parse("[\"a\nb\"]", kLimit);
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error(), "control character (\\u0000-\\u001F) found while parsing a string at byte 3");
}

// "-0" is kNegative, so to_u64 refuses it while to_i64 gives 0. 9223372036854775808 fits a u64 but
// is one past INT64_MAX.
TEST(JsonNumbers, ClassAndConversionsFollowTheText) {
  struct Case {
    std::string text;
    NumberClass number_class;
    bool u64_ok;
    uint64_t u64;
    bool i64_ok;
    int64_t i64;
  };
  const Case cases[] = {
      {"0", NumberClass::kUnsigned, true, 0, true, 0},
      {"-0", NumberClass::kNegative, false, 0, true, 0},
      {"2.0", NumberClass::kFloat, false, 0, false, 0},
      {"1e2", NumberClass::kFloat, false, 0, false, 0},
      {"-1", NumberClass::kNegative, false, 0, true, -1},
      {"18446744073709551615", NumberClass::kUnsigned, true, UINT64_MAX, false, 0},
      {"18446744073709551616", NumberClass::kUnsigned, false, 0, false, 0},
      {"9223372036854775807", NumberClass::kUnsigned, true, 9223372036854775807u, true, INT64_MAX},
      {"9223372036854775808", NumberClass::kUnsigned, true, 9223372036854775808u, false, 0},
      {"-9223372036854775808", NumberClass::kNegative, false, 0, true, INT64_MIN},
      {"-9223372036854775809", NumberClass::kNegative, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    Value value = must_parse(c.text);
    ASSERT_EQ(value.type(), Type::kNumber) << c.text;
    EXPECT_EQ(value.number_class(), c.number_class) << c.text;
    Result<uint64_t> u = value.to_u64();
    ASSERT_EQ(u.ok(), c.u64_ok) << c.text;
    if (u.ok()) {
      EXPECT_EQ(*u, c.u64) << c.text;
    }
    Result<int64_t> i = value.to_i64();
    ASSERT_EQ(i.ok(), c.i64_ok) << c.text;
    if (i.ok()) {
      EXPECT_EQ(*i, c.i64) << c.text;
    }
  }
}

// The bound passed to to_u64 is inclusive, and the error names both the number and the allowed
// range.
TEST(JsonNumbers, UnsignedRangeIsInclusive) {
  EXPECT_EQ(*must_parse("255").to_u64(255), 255u);
  Result<uint64_t> over = must_parse("256").to_u64(255);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "invalid value: integer `256`, expected an integer from 0 to 255");
  EXPECT_FALSE(must_parse("\"1\"").to_u64().ok());
  EXPECT_FALSE(must_parse("true").to_i64().ok());
}

// Overflow is judged on the value, not on the written exponent: 0.00000001e316 is 1e308 and fits,
// while e317 makes 1e309 and fails. A zero mantissa stays zero under any exponent.
TEST(JsonNumbers, DoublesOverflowFailAndUnderflowToSignedZero) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"1e99999999999999999999", false, 0},
      {"0.00000001e317", false, 0},
      {"0.00000001e316", true, 1e308},
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {"1e-99999999999999999999", true, 0.0},
      {"100000e-400", true, 0.0},
      {"0e99999999999999999999", true, 0.0},
      {"4.9e-324", true, 4.9e-324},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"-2.5", true, -2.5},
      {"-12.5E+3", true, -12500.0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"18446744073709551616", true, 18446744073709551616.0},
  };
  for (const Case& c : cases) {
    Result<double> value = must_parse(c.text).to_double();
    ASSERT_EQ(value.ok(), c.ok) << c.text;
    if (!value.ok()) continue;
    EXPECT_EQ(*value, c.value) << c.text;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of an underflowed zero is checked
    // separately.
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonStrings, DecodeEscapesAndCheckUtf8AndSurrogates) {
  struct Case {
    std::string json;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", true, "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", true, "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", true, "\xf0\x9f\x98\x80"},
      {R"("x\u0000y")", true, "x\0y"s},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", true, "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\ud800")", false, ""},
      {R"("\udc00")", false, ""},
      {R"("\ude00\ud83d")", false, ""},
      {R"("\ud800\u0041")", false, ""},
      {R"("\ud800x")", false, ""},
      {R"("\ud800\n")", false, ""},
      {"\"\xff\"", false, ""},
      {"\"\xc3\"", false, ""},
      {"\"\xc3\\n\"", false, ""},
      {"\"\xc0\xaf\"", false, ""},          // overlong
      {"\"\xed\xa0\x80\"", false, ""},      // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", false, ""},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    Result<std::string> text = must_parse(c.json).to_text();
    ASSERT_EQ(text.ok(), c.ok) << c.json;
    if (text.ok()) {
      EXPECT_EQ(*text, c.text) << c.json;
    }
  }
}

// The repeated key "a" yields two members, and the "]" inside a string must not end the inner
// array. raw() keeps the inner whitespace but drops the whitespace around the value.
TEST(JsonViews, WalkMembersAndElementsInOrderWithTheirRawText) {
  Value root = must_parse(" { \"a\" : [ 1 , {\"b\":\"]\"} ] , \"a\" : \"x\" ,\"\":-2.5e1} ");
  EXPECT_EQ(root.raw(), "{ \"a\" : [ 1 , {\"b\":\"]\"} ] , \"a\" : \"x\" ,\"\":-2.5e1}");
  Result<Object> object = root.to_object();
  ASSERT_TRUE(object.ok());
  std::vector<std::string> keys;
  std::vector<std::string_view> values;
  for (const Member& member : *object) {
    keys.push_back(*member.key.to_text());
    values.push_back(member.value.raw());
    EXPECT_EQ(member.value.depth(), 2u);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a", ""}));
  EXPECT_EQ(values, (std::vector<std::string_view>{"[ 1 , {\"b\":\"]\"} ]", "\"x\"", "-2.5e1"}));
  EXPECT_EQ(object->size(), 3u);

  // The first member's value is the array at depth 2, so its elements lie at depth 3.
  Result<Array> array = object->begin()->value.to_array();
  ASSERT_TRUE(array.ok());
  std::vector<std::string_view> elements;
  for (const Value& element : *array) {
    elements.push_back(element.raw());
    EXPECT_EQ(element.depth(), 3u);
  }
  EXPECT_EQ(elements, (std::vector<std::string_view>{"1", "{\"b\":\"]\"}"}));
  EXPECT_TRUE(must_parse("[ ]").to_array()->empty());
  EXPECT_TRUE(must_parse("{\n}").to_object()->empty());
}

// substr(1, 2) is "12"; the view must end there and not read on into "]345".
TEST(JsonViews, NumberAtTheVeryEndOfAnUnterminatedBuffer) {
  // The text is a slice of a larger buffer: the view must not run on into the bytes after it.
  std::string buffer = "[12]345";
  Value value = must_parse(std::string_view(buffer).substr(1, 2));
  EXPECT_EQ(value.raw(), "12");
  EXPECT_EQ(*value.to_u64(), 12u);
}

// The limit bounds only descent: a 128-level text still parses, and its outer levels can be
// entered. "[{}]" with limit 1 puts the object at depth 2, and "[]" with limit 0 is already too
// deep at depth 1.
TEST(JsonDepth, ContainersAreEnterableUpToTheLimitInclusive) {
  EXPECT_EQ(enterable_levels(must_parse(nested_arrays(127))), 127u);
  EXPECT_EQ(enterable_levels(must_parse(nested_arrays(128))), 127u);
  EXPECT_EQ(must_parse(nested_arrays(128)).to_array().ok(), true);
  EXPECT_FALSE(must_parse("[{}]", 1).to_array()->begin()->to_object().ok());
  EXPECT_FALSE(must_parse("[]", 0).to_array().ok());
  // A scalar below the deepest container is fine.
  EXPECT_TRUE(must_parse("[[1]]", 2).to_array().ok());
}

// The skipped member nests a million arrays, yet parse succeeds and the member after it is still
// reachable.
TEST(JsonDepth, SyntaxCheckHasNoDepthLimitAndNoRecursion) {
  std::string deep = "{\"skip\":" + nested_arrays(1'000'000) + ",\"keep\":1}";
  Value root = must_parse(deep);
  int64_t kept = -1;
  Result<Object> object = root.to_object();
  ASSERT_TRUE(object.ok());
  for (const Member& member : *object) {
    if (*member.key.to_text() == "keep") kept = *member.value.to_i64();
  }
  EXPECT_EQ(kept, 1);
  // An unclosed million-deep text must fail cleanly rather than exhaust the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '['), kLimit).ok());
}

// 3.5e300 fits a double while 1e400 does not. The failing cases bury a bad string, key or number
// at least one container down, so the check has to visit every level.
TEST(JsonCheckKept, ChecksEveryStringNumberAndLevelOfTheValue) {
  EXPECT_TRUE(check_kept(must_parse(R"({"a":[1,-2,3.5e300,"\ud83d\ude00",{"k":null}],"b":true})")).ok());
  for (std::string text : {R"({"a":{"\ud800":1}})"s, R"([["x","\udc00"]])"s, "[{\"a\":\"\xff\"}]"s, "[[1e400]]"s,
                           R"({"a":[-1e999]})"s}) {
    EXPECT_FALSE(check_kept(must_parse(text)).ok()) << text;
  }
  EXPECT_TRUE(check_kept(must_parse(nested_arrays(3), 3)).ok());
  EXPECT_FALSE(check_kept(must_parse(nested_arrays(4), 3)).ok());
  EXPECT_FALSE(check_kept(must_parse("[{\"a\":[{}]}]", 3)).ok());
  // The check starts at the value's own depth, not at the top of the text.
  Value inner = *must_parse("[[[]]]", 3).to_array()->begin();
  EXPECT_TRUE(check_kept(inner).ok());
}

TEST(JsonUtf8, ValidatorMatchesTheStandardRanges) {
  // Empty input counts as valid UTF-8. Each bad string below has to be refused on its own,
  // including ones cut short mid-sequence.
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("ascii \x7f"));
  EXPECT_TRUE(is_valid_utf8("\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"));
  for (std::string bad : {"\x80"s, "\xc1\xbf"s, "\xe0\x9f\xbf"s, "\xed\xbf\xbf"s, "\xf0\x8f\xbf\xbf"s,
                          "\xf4\x90\x80\x80"s, "\xf5\x80\x80\x80"s, "\xe2\x82"s, "\xe2\x28\xa1"s}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace pellora::json
