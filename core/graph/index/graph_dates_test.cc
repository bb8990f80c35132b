/*
 * Checks the graph's date texts against fixed values: formatting in the date's own offset with the
 * shortest exact fraction, the RFC 3339 and calendar-date readers together with texts each must
 * reject, and local_now under a fixed zone and a manual wall clock.
 */
#include "core/graph/index/graph_dates.h"

#include <gtest/gtest.h>

#include "core/markdown/testing/frontmatter_samples.h"

namespace pellora::graph {
namespace {

TEST(FormatMeetingDate, OwnOffsetAndShortestExactFraction) {
  constexpr int64_t T = 1714572000;  // 2024-05-01T14:00:00Z
  struct Case {
    markdown::LocalDateTime date;
    std::string_view text;
  };
  for (const Case& c : {
           // The cases cover a fraction of 120'000 ns that needs six digits, a negative second
           // that rolls back into 1969, a leap second written as 60, and a year beyond 9999 that
           // takes a sign.
           Case{{0, 0, 0}, "1970-01-01T00:00:00+00:00"},
           Case{{T, 250'000'000, -4 * 3600}, "2024-05-01T10:00:00.250-04:00"},
           Case{{T, 1'000, 5 * 3600 + 1800}, "2024-05-01T19:30:00.000001+05:30"},
           Case{{T, 123'456'789, 0}, "2024-05-01T14:00:00.123456789+00:00"},
           Case{{T, 120'000, 0}, "2024-05-01T14:00:00.000120+00:00"},
           Case{{-1, 0, 0}, "1969-12-31T23:59:59+00:00"},
           Case{{1483228799, 1'500'000'000, 0}, "2016-12-31T23:59:60.500+00:00"},
           Case{{253402300800, 0, 0}, "+10000-01-01T00:00:00+00:00"},
       }) {
    EXPECT_EQ(format_meeting_date(c.date), c.text);
  }
}

TEST(ParseRfc3339Instant, StrictForm) {
  EXPECT_EQ(parse_rfc3339_instant("2024-05-01T10:00:00.5-04:00"), (Instant{1714572000, 500'000'000}));
  EXPECT_EQ(parse_rfc3339_instant("2024-05-01 14:00:00z"), (Instant{1714572000, 0}));
  // Each text is rejected for one reason: no offset, date only, a trailing blank, February 30,
  // hour 24, or an offset without a colon.
  for (std::string_view bad : {"2024-05-01T14:00:00", "2024-05-01", "2024-05-01T14:00:00Z ", "2024-02-30T00:00:00Z",
                               "2024-05-01T24:00:00Z", "2024-05-01T14:00:00+0200", "next Friday", ""}) {
    EXPECT_FALSE(parse_rfc3339_instant(bad).has_value()) << bad;
  }
}

TEST(ParseCalendarDateDays, StrftimeStyleDate) {
  EXPECT_EQ(parse_calendar_date_days("1970-01-02"), 1);
  EXPECT_EQ(parse_calendar_date_days("2024-3-1"), parse_calendar_date_days("2024-03-01"));
  // Blanks are allowed before any number, even before the day.
  EXPECT_EQ(parse_calendar_date_days(" 2024-03- 01"), parse_calendar_date_days("2024-03-01"));
  for (std::string_view bad : {"2024-03-01 ", "2024-13-01", "2023-02-29", "2024/03/01", "20240-01-01", ""}) {
    EXPECT_FALSE(parse_calendar_date_days(bad).has_value()) << bad;
  }
}

TEST(LocalNow, CarriesTheLocalOffset) {
  markdown::testing::ScopedTimeZone zone("Asia/Kolkata");
  // The zone's offset is +05:30, which is 19800 seconds, and the extra 7 ns must come through
  // unchanged.
  ManualWallClock clock(WallInstant(std::chrono::seconds(1714572000) + std::chrono::nanoseconds(7)));
  const markdown::LocalDateTime now = local_now();
  EXPECT_EQ(now, (markdown::LocalDateTime{1714572000, 7, 5 * 3600 + 1800}));
  // 1714521600 is midnight UTC that begins 2024-05-01. One second earlier plus a +01:00 offset is
  // still local 2024-05-01, which is day 19844.
  EXPECT_EQ(local_calendar_days(markdown::LocalDateTime{1714521600 - 1, 0, 3600}), 19844);  // 2024-05-01 local
}

}  // namespace
}  // namespace pellora::graph
