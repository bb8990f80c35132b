/*
 * Checks the exact bytes the writer produces. It covers double layout at each exponent boundary,
 * bit-exact round trips of random doubles through the parser in json/value.h, string escaping, and
 * comma and colon placement across nested containers.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/value.h"

namespace pellora::json {
namespace {

using namespace std::string_literals;

std::string double_text(double value) {
  std::string out;
  append_double(&out, value);
  return out;
}

std::string string_text(std::string_view text) {
  std::string out;
  append_string(&out, text);
  return out;
}

TEST(JsonWriteDouble, LayoutFollowsTheDecimalExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {0.0000015, "1.5e-6"},
      {12.5, "12.5"},
      {123456789012345.6, "123456789012345.6"},
      {2.0, "2.0"},
      {3.0, "3.0"},
      {1500.0, "1500.0"},
      {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e17, "1e+17"},
      {1.25e16, "1.25e+16"},
      {-2.5e-7, "-2.5e-7"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  // The expected text is streamed on failure so that the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(JsonWriteDouble, EveryFiniteValueReadsBackExactly) {
  // Random 64-bit patterns read as doubles reach subnormals, both zeros and extreme exponents; the
  // fixed seed makes any failure repeat.
  std::mt19937_64 random(20261214);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // NaN and infinity patterns are skipped because they are written as null and cannot read back
    // to the same bits.
    if (!std::isfinite(value)) continue;
    std::string text = double_text(value);
    Result<Value> parsed = parse(text, 1);
    ASSERT_TRUE(parsed.ok()) << text;
    // Every layout contains a point or an exponent, so the parser must classify the number as a
    // float, never an integer.
    EXPECT_EQ(parsed->number_class(), NumberClass::kFloat) << text;
    Result<double> back = parsed->to_double();
    ASSERT_TRUE(back.ok()) << text;
    uint64_t back_bits;
    std::memcpy(&back_bits, &*back, sizeof back_bits);
    // Comparing bits rather than values also checks that the sign of negative zero survives.
    EXPECT_EQ(back_bits, bits) << text;
  }
}

TEST(JsonWriteString, EscapesOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The "nul\0byte"s literal uses the s suffix so that the embedded NUL byte stays part of the
  // string.
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"nul\0byte"s, R"("nul\u0000byte")"},
      {"a/b \x7f caf\xc3\xa9 \xf0\x9f\x98\x80", "\"a/b \x7f caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(string_text(c.text), c.json) << c.json;
}

TEST(JsonWriter, PlacesCommasAndColonsAndKeepsKeyOrder) {
  // out starts with text to show that the writer appends after existing content rather than
  // replacing it.
  std::string out = "prefix:";
  Writer writer(&out);
  writer.begin_object();
  writer.key("z");
  // UINT64_MAX and INT64_MIN are the longest integers, 20 characters each, so they exercise the
  // 24-byte buffers in u64 and i64.
  writer.u64(UINT64_MAX);
  writer.key("a");
  writer.begin_array();
  writer.i64(INT64_MIN);
  writer.i64(0);
  writer.boolean(true);
  writer.boolean(false);
  writer.null();
  writer.begin_array();
  writer.end_array();
  writer.begin_object();
  writer.end_object();
  writer.begin_object();
  writer.key("k\"");
  writer.string("v");
  writer.end_object();
  writer.end_array();
  writer.key("raw");
  writer.raw(R"({"x":[1]})");
  writer.key("f");
  // An integral double still gets ".0", so 3 becomes 3.0.
  writer.f64(3);
  writer.end_object();
  EXPECT_EQ(out, "prefix:"
                 R"({"z":18446744073709551615,"a":[-9223372036854775808,0,true,false,null,[],{},{"k\"":"v"}],)"
                 R"("raw":{"x":[1]},"f":3.0})");
}

}  // namespace
}  // namespace pellora::json
