/*
 * Tests the date scanners: each moves its index only on success, fractions pad or drop to nine
 * digits, and date numbers skip white space and take a sign only for years. It also covers every
 * offset form RFC 3339 text may carry, with fields outside the calendar's range left for the
 * callers.
 */
#include "base/date_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellora {
namespace {

TEST(DateTextTest, DigitReadersMoveOnlyWhenTheyRead) {
  size_t i = 1;
  int64_t value = -1;
  // From i = 1, x12a has three bytes left but a letter among them, and x12 has only two, so both
  // fail and i stays 1.
  EXPECT_FALSE(read_fixed_digits("x12a", i, 3, value));
  EXPECT_FALSE(read_fixed_digits("x12", i, 3, value));  // too few bytes left
  EXPECT_EQ(i, 1u);
  EXPECT_TRUE(read_fixed_digits("x123", i, 3, value));
  EXPECT_EQ(value, 123);
  EXPECT_EQ(i, 4u);

  uint32_t nanos = 7;
  i = 0;
  EXPECT_FALSE(read_fraction_digits("Z", i, nanos));
  EXPECT_EQ(nanos, 7u);
  EXPECT_TRUE(read_fraction_digits("5Z", i, nanos));
  EXPECT_EQ(nanos, 500000000u);
  EXPECT_EQ(i, 1u);
  i = 0;
  // Digits past the ninth are read and dropped.
  EXPECT_TRUE(read_fraction_digits("1234567899999", i, nanos));
  EXPECT_EQ(nanos, 123456789u);
  EXPECT_EQ(i, 13u);
}

TEST(DateTextTest, DateNumbersSkipUnicodeWhiteSpaceAndYearsTakeASign) {
  struct Case {
    std::string_view text;
    size_t max_digits;
    bool signed_year;
    std::optional<int64_t> value;
    size_t end;
  };
  // U+2003 takes three bytes in UTF-8, so after two digits the end is 5. Without signed_year a
  // plus sign is not a digit, so +12 fails with i still 0.
  const Case cases[] = {
      {"  7x", 2, false, 7, 3},
      {"\u2003" "123", 2, false, 12, 5},  // at most max_digits
      {"+12345", 4, true, 12345, 6},      // a signed year has no digit limit
      {"-0042", 4, true, -42, 5},
      {"+12", 4, false, std::nullopt, 0},
      {"   ", 2, false, std::nullopt, 0},
      {"99999999999999999999", 30, false, std::nullopt, 0},  // past int64_t
  };
  for (const Case& c : cases) {
    size_t i = 0;
    int64_t out = 0;
    EXPECT_EQ(scan_date_number(c.text, i, c.max_digits, c.signed_year, out), c.value.has_value()) << c.text;
    EXPECT_EQ(i, c.end) << c.text;
    if (c.value) {
      EXPECT_EQ(out, *c.value) << c.text;
    }
  }
}

TEST(DateTextTest, Rfc3339FieldsWithEveryOffsetForm) {
  struct Case {
    std::string_view text;
    bool ok;
    uint32_t nanosecond;
    int32_t offset_seconds;
  };
  // -23:59 is -(23*3600 + 59*60) = -86340, and U+2212 followed by 05:00 is -18000.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", true, 0, 0},
      {"2024-05-01t10:00:00.25z", true, 250000000, 0},
      {"2024-05-01 10:00:00+02:30", true, 0, 9000},
      {"2024-05-01T10:00:00\u221205:00", true, 0, -18000},
      {"2024-13-45T99:99:99-23:59", true, 0, -86340},  // fields are left to each reader's range
      {"2024-05-01T10:00:00+24:00", false, 0, 0},
      {"2024-05-01T10:00:00+02:60", false, 0, 0},
      {"2024-05-01T10:00:00", false, 0, 0},
      {"2024-05-01T10:00:00.Z", false, 0, 0},
      {"2024-05-01T10:00:00Z ", false, 0, 0},
      {"2024-5-01T10:00:00Z", false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<Rfc3339Fields> f = read_rfc3339_fields(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->nanosecond, c.nanosecond) << c.text;
    EXPECT_EQ(f->offset_seconds, c.offset_seconds) << c.text;
  }
  // The fields that are out of the calendar's range come back exactly as written.
  const std::optional<Rfc3339Fields> f = read_rfc3339_fields("2024-13-45T99:98:97-23:59");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->year, 2024);
  EXPECT_EQ(f->month, 13);
  EXPECT_EQ(f->day, 45);
  EXPECT_EQ(f->hour, 99);
  EXPECT_EQ(f->minute, 98);
  EXPECT_EQ(f->second, 97);
}

}  // namespace
}  // namespace pellora
