/*
 * Tests the front matter date readers with TZ set to America/New_York through ScopedTimeZone, so
 * each offset shows whether daylight or standard time applied. The tests cover accepted and
 * refused texts, the half hours skipped or repeated at clock changes, and the bounds of the held
 * years. They also cover dates past a zone file's listed transitions, the zone being looked up
 * again at each conversion, POSIX rule strings in TZ, and the YAML key readers, including
 * call_ended_at with its own RFC 3339 parser.
 */
#include "core/markdown/dates.h"

#include <gtest/gtest.h>

#include "core/markdown/frontmatter.h"
#include "core/markdown/testing/frontmatter_samples.h"

namespace pellora::markdown {
namespace {

using testing::failure_of;
using testing::ScopedTimeZone;

// Offsets are seconds east of UTC, so New York's are negative.
constexpr std::int32_t EDT = -4 * 3600;
constexpr std::int32_t EST = -5 * 3600;
// 19,844 days after 1970-01-01, times 86400, plus 36,000 seconds for 10:00.
constexpr std::int64_t MAY_1_2024_10_UTC = 1714557600;  // 2024-05-01T10:00:00Z

// Mirrors the message parse_frontmatter_local_datetime builds when no form matches.
std::string invalid_date(std::string_view text) {
  return "invalid date `" + std::string(text) + "` (expected YYYY-MM-DD, local timestamp, or RFC3339 timestamp)";
}

// Every case runs in a zone with daylight-saving changes, so that offsets show which instant was meant.
class FrontmatterDates : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"America/New_York"};
};

TEST_F(FrontmatterDates, AcceptedForms) {
  struct Case {
    std::string text;
    std::int64_t unix_seconds;
    std::uint32_t nanosecond;
    std::int32_t offset;
  };
  // The cases show that a Unicode minus sign works as an offset sign. Digits past the ninth are
  // dropped. A bare date is local midnight: 00:00 EDT is 04:00Z, six hours before
  // MAY_1_2024_10_UTC. The leap second 23:59:60Z is counted as 23:59:59 with a nanosecond of
  // 1,000,000,000.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-05-01t10:00:00z", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-05-01 10:00:00+00:00", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-05-01T12:00:00+02:00", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-05-01T06:00:00\u221204:00", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-05-01T12:00:00.5+02:00", MAY_1_2024_10_UTC, 500'000'000, EDT},
      {"2024-01-15T10:00:00Z", 1705312800, 0, EST},
      {"2016-12-31T23:59:60Z", 1483228799, 1'000'000'000, EST},
      // Local forms are placed in the zone: 06:00 EDT is 10:00 UTC.
      {"2024-05-01T06:00:00", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-05-01 06:00:00", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-05-01 06:00:00.25", MAY_1_2024_10_UTC, 250'000'000, EDT},
      {"2024-05-01T06:00:00.123456789123", MAY_1_2024_10_UTC, 123'456'789, EDT},
      {"2024-05-01   06:00:00", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-5-1T6:0:0", MAY_1_2024_10_UTC, 0, EDT},
      {"2024-05-01", MAY_1_2024_10_UTC - 6 * 3600, 0, EDT},
      {" \t2024-05-01\u00a0\n", MAY_1_2024_10_UTC - 6 * 3600, 0, EDT},
      {"+2024-05-01", MAY_1_2024_10_UTC - 6 * 3600, 0, EDT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<LocalDateTime> date = parse_frontmatter_local_datetime(c.text);
    ASSERT_TRUE(date.ok()) << date.error();
    EXPECT_EQ(*date, (LocalDateTime{c.unix_seconds, c.nanosecond, c.offset}));
  }
}

TEST_F(FrontmatterDates, RefusedForms) {
  // A lowercase "t" is read only by the RFC 3339 path, so without an offset it fits no form. The
  // offset +24:00 and a trailing dot with no digits are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty date"},
      {" \t\u3000 ", "empty date"},
      {"2024-05-01t10:00:00", invalid_date("2024-05-01t10:00:00")},
      {"2024-13-01", invalid_date("2024-13-01")},
      {"  2024-02-30 ", invalid_date("2024-02-30")},
      {"2024-05-01T24:00:00", invalid_date("2024-05-01T24:00:00")},
      {"2024-05-01T10:00", invalid_date("2024-05-01T10:00")},
      {"2024-05-01T10:00:00+24:00", invalid_date("2024-05-01T10:00:00+24:00")},
      {"2024-05-01T10:00:00.", invalid_date("2024-05-01T10:00:00.")},
      {"2024", invalid_date("2024")},
      {"20240501", invalid_date("20240501")},
      {"May 1, 2024", invalid_date("May 1, 2024")},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    Result<LocalDateTime> date = parse_frontmatter_local_datetime(text);
    ASSERT_FALSE(date.ok());
    EXPECT_EQ(date.error(), message);
  }
}

TEST_F(FrontmatterDates, ClockChanges) {
  // Set forward at 02:00 on 2024-03-10: the half hour after it never happened, and a failure does not fall
  // through to a later form.
  const std::pair<std::string, std::string> skipped[] = {
      {"2024-03-10T02:30:00", "local datetime `2024-03-10 02:30:00` does not exist"},
      {"2024-03-10 02:00:00.5", "local datetime `2024-03-10 02:00:00.500` does not exist"},
      {"2024-03-10T02:59:59.000001", "local datetime `2024-03-10 02:59:59.000001` does not exist"},
      {"2024-03-10T02:15:00.123456789", "local datetime `2024-03-10 02:15:00.123456789` does not exist"},
  };
  for (const auto& [text, message] : skipped) {
    SCOPED_TRACE(text);
    Result<LocalDateTime> date = parse_frontmatter_local_datetime(text);
    ASSERT_FALSE(date.ok());
    EXPECT_EQ(date.error(), message);
  }
  // Set back at 02:00 on 2024-11-03: 01:30 happened twice and reads as the first, still in daylight time.
  Result<LocalDateTime> repeated = parse_frontmatter_local_datetime("2024-11-03 01:30:00");
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  // 01:30 EDT is 05:30Z.
  EXPECT_EQ(*repeated, (LocalDateTime{1730611800, 0, EDT}));

  // 02:30 on the day of the set-back occurs only once, after the change, so it is 07:30Z in EST.
  Result<LocalDateTime> after = resolve_local_datetime(NaiveDateTime{2024, 11, 3, 2, 30, 0, 0});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, (LocalDateTime{1730619000, 0, EST}));
}

// A date is held only where its instant and its local time both have a four-digit year, so that the index
// writes it as RFC 3339 text that reads back; anything beyond fails as a wall-clock time no instant has.
TEST_F(FrontmatterDates, InstantsOutsideTheHeldYears) {
  // The first text's instant, 23:59:59 at -23:59, falls on 10000-01-01 in UTC.
  // "0000-01-01T00:00:00Z" is still year -1 on the New York wall clock. Both fail although their
  // own text shows a four-digit year.
  const std::pair<std::string, std::string> refused[] = {
      {"9999-12-31T23:59:59-23:59", "local datetime `9999-12-31 23:59:59` does not exist"},
      {"9999-12-31T23:00:00", "local datetime `9999-12-31 23:00:00` does not exist"},  // 04:00 UTC in 10000
      {"0000-01-01T00:00:00Z", "local datetime `0000-01-01 00:00:00` does not exist"},  // local time in year -1
      {"+10000-01-01", "local datetime `+10000-01-01 00:00:00` does not exist"},
      {"-0001-12-31", "local datetime `-0001-12-31 00:00:00` does not exist"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    Result<LocalDateTime> date = parse_frontmatter_local_datetime(text);
    ASSERT_FALSE(date.ok());
    EXPECT_EQ(date.error(), message);
  }
  constexpr std::int64_t LAST_DAY_OF_9999 = 253402214400;  // 9999-12-31T00:00:00Z
  // 18:59:59 EST is 23:59:59Z on 9999-12-31, the last held second.
  Result<LocalDateTime> last = parse_frontmatter_local_datetime("9999-12-31T18:59:59");
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(*last, (LocalDateTime{LAST_DAY_OF_9999 + 86399, 0, EST}));
  // call_ended_at goes through parse_relaxed_rfc3339, so the same instant fails there with that
  // parser's message instead.
  EXPECT_EQ(failure_of(testing::parse_with_required("call_ended_at: 9999-12-31T23:59:59-23:59\n")),
            "input is out of range");
}

// Zone files list transitions only up to 2037; later dates follow the rule the file ends with.
TEST_F(FrontmatterDates, DatesBeyondTheListedTransitions) {
  Result<LocalDateTime> summer = parse_frontmatter_local_datetime("2040-07-01T12:00:00");
  ASSERT_TRUE(summer.ok());
  // 12:00 EDT is 16:00Z. The skipped half hour falls on 2040-03-11, the second Sunday of March,
  // derived from the rule and not from a listed transition.
  EXPECT_EQ(*summer, (LocalDateTime{2224771200, 0, EDT}));
  EXPECT_EQ(parse_frontmatter_local_datetime("2040-03-11 02:30:00").error(),
            "local datetime `2040-03-11 02:30:00` does not exist");
  Result<LocalDateTime> repeated = parse_frontmatter_local_datetime("2040-11-04 01:30:00");
  ASSERT_TRUE(repeated.ok());
  // 01:30 EDT on the set-back day is 05:30Z.
  EXPECT_EQ(*repeated, (LocalDateTime{2235619800, 0, EDT}));

  ScopedTimeZone sydney("Australia/Sydney");
  Result<LocalDateTime> winter = parse_frontmatter_local_datetime("2040-07-01");
  ASSERT_TRUE(winter.ok());
  // Midnight at +10:00 is 14:00Z on the day before.
  EXPECT_EQ(*winter, (LocalDateTime{2224677600, 0, 10 * 3600}));
  Result<LocalDateTime> twice = parse_frontmatter_local_datetime("2040-04-01T02:30:00");
  ASSERT_TRUE(twice.ok());
  // The repeated 02:30 reads as the first one, still at +11:00, which is 15:30Z on the day before.
  EXPECT_EQ(*twice, (LocalDateTime{2216820600, 0, 11 * 3600}));
}

TEST_F(FrontmatterDates, ZoneIsLookedUpAtEveryConversion) {
  {
    // Inside this scope Paris applies; once the scope ends, the fixture's zone applies again at
    // the very next conversion.
    ScopedTimeZone paris("Europe/Paris");
    Result<LocalDateTime> date = parse_frontmatter_local_datetime("2024-05-01T10:00:00Z");
    ASSERT_TRUE(date.ok());
    EXPECT_EQ(date->offset_seconds, 2 * 3600);
  }
  Result<LocalDateTime> date = parse_frontmatter_local_datetime("2024-05-01T10:00:00Z");
  ASSERT_TRUE(date.ok());
  EXPECT_EQ(date->offset_seconds, EDT);
}

TEST_F(FrontmatterDates, TimeZoneSpelledOutInTz) {
  {
    // A POSIX rule string with New York's offsets, whose M3.2.0 puts the spring gap on 2024-03-10.
    ScopedTimeZone rule("XST5XDT,M3.2.0,M11.1.0");
    Result<LocalDateTime> date = parse_frontmatter_local_datetime("2024-05-01T10:00:00Z");
    ASSERT_TRUE(date.ok());
    EXPECT_EQ(date->offset_seconds, EDT);
    EXPECT_EQ(parse_frontmatter_local_datetime("2024-03-10T02:30:00").error(),
              "local datetime `2024-03-10 02:30:00` does not exist");
  }
  // An unknown or empty TZ is UTC, as the C library reads it.
  const std::pair<const char*, std::int32_t> zones[] = {
      {"Nowhere/Zone", 0},     {"", 0},
      {":America/New_York", EDT}, {"/usr/share/zoneinfo/Asia/Tokyo", 9 * 3600},
      {"posix/Asia/Tokyo", 9 * 3600},
  };
  for (const auto& [zone, offset] : zones) {
    ScopedTimeZone scoped(zone);
    Result<LocalDateTime> date = parse_frontmatter_local_datetime("2024-05-01T10:00:00Z");
    ASSERT_TRUE(date.ok());
    EXPECT_EQ(date->offset_seconds, offset) << zone;
  }
}

TEST_F(FrontmatterDates, KeyReaders) {
  // Builds front matter that has the required title and type, so that only the date can fail.
  auto with_date = [](std::string_view yaml) {
    return parse_frontmatter("title: T\ntype: memo\ndate: " + std::string(yaml) + "\n");
  };
  const std::string expecting = ", expected an RFC3339 timestamp, local timestamp, or YYYY-MM-DD date";
  // Plain scalars that YAML resolves as non-text fail by type. Quoted "2024" and plain "1e400" are
  // not refused by type, so they reach the date parser and fail as invalid dates.
  const std::pair<std::string, std::string> refused[] = {
      {"2024", "invalid type: integer `2024`" + expecting},
      {"20240501", "invalid type: integer `20240501`" + expecting},
      {"~", "invalid type: null" + expecting},
      {"", "invalid type: null" + expecting},
      {"true", "invalid type: boolean `true`" + expecting},
      {"1.5", "invalid type: floating point `1.5`" + expecting},
      {"[2024-05-01]", "invalid type: sequence" + expecting},
      {"!stamp 2024-05-01", "invalid type: string \"2024-05-01\"" + expecting},
      {"'2024'", invalid_date("2024")},
      {"1e400", invalid_date("1e400")},
      {"'  '", "empty date"},
  };
  for (const auto& [yaml, message] : refused) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(with_date(yaml)), message);
  }
  // !!str lets even an offset time stamp through as text.
  for (std::string_view yaml : {"2024-05-01T06:00:00", "'2024-05-01 06:00:00'", "!!str 2024-05-01T10:00:00Z"}) {
    SCOPED_TRACE(yaml);
    Result<Frontmatter> result = with_date(yaml);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->date.unix_seconds, MAY_1_2024_10_UTC);
  }

  // imported_at and captured_at are optional texts: numbers are texts, a quoted empty text is an empty date.
  EXPECT_EQ(failure_of(testing::parse_with_required("imported_at: 2024\n")), invalid_date("2024"));
  EXPECT_EQ(failure_of(testing::parse_with_required("captured_at: ''\n")), "empty date");
  Result<Frontmatter> optional = testing::parse_with_required("imported_at: ~\ncaptured_at:\n");
  ASSERT_TRUE(optional.ok()) << optional.error();
  EXPECT_FALSE(optional->imported_at || optional->captured_at);
}

TEST_F(FrontmatterDates, CallEndedAtNeedsAnOffset) {
  // Unlike the other keys, call_ended_at accepts a "UTC" suffix, an offset without a colon and
  // surrounding blanks. The stored offset is still New York's.
  const std::pair<std::string, std::int64_t> accepted[] = {
      {"2024-05-01 10:00:00 UTC", MAY_1_2024_10_UTC},
      {"2024-05-01T10:00:00utc", MAY_1_2024_10_UTC},
      {"2024-05-01T10:00:00Z", MAY_1_2024_10_UTC},
      {"2024-05-01t12:00:00 +02:00 ", MAY_1_2024_10_UTC},
      {"2024-05-01T06:00:00-0400", MAY_1_2024_10_UTC},
  };
  for (const auto& [yaml, unix_seconds] : accepted) {
    SCOPED_TRACE(yaml);
    Result<Frontmatter> result = testing::parse_with_required("call_ended_at: " + yaml + "\n");
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->call_ended_at.has_value());
    EXPECT_EQ(*result->call_ended_at, (LocalDateTime{unix_seconds, 0, EDT}));
  }
  // Texts without an offset, trailing words, unknown separators and out-of-range fields each get
  // that parser's own message.
  const std::pair<std::string, std::string> refused[] = {
      {"2024-05-01 10:00:00", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00:00Z later", "trailing input"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"[2024-05-01]", "invalid type: sequence, expected an RFC 3339 formatted date and time string"},
  };
  for (const auto& [yaml, message] : refused) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(testing::parse_with_required("call_ended_at: " + yaml + "\n")), message);
  }
  Result<Frontmatter> none = testing::parse_with_required("call_ended_at: ~\n");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->call_ended_at.has_value());
}

}  // namespace
}  // namespace pellora::markdown
