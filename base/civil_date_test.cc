/*
 * Tests the calendar arithmetic: day counts both ways across leap days and the 400-year era
 * boundary, month and year lengths, floor division, weekdays, and the first day of week one.
 */
#include "base/civil_date.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pellora {
namespace {

TEST(CivilDateTest, DayCountsRoundTripAcrossEraAndLeapBoundaries) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},   {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},   {0, 3, 1, -719468},   {-1, 12, 31, -719529}, {2026, 12, 14, 20801},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2026, 12), 31u);
  EXPECT_EQ(floor_div(-1, 86400), -1);
  EXPECT_EQ(floor_div(86400, 86400), 1);
  EXPECT_EQ(floor_div(-86400, 86400), -1);
}

TEST(CivilDateTest, WeekdaysAndWeekOneFollowTheCalendar) {
  EXPECT_EQ(weekday_from_days(0), 4u);                                // 1970-01-01, a Thursday
  EXPECT_EQ(weekday_from_days(-1), 3u);
  EXPECT_EQ(weekday_from_days(days_from_civil(2026, 12, 13)), 0u);    // a Sunday
  EXPECT_EQ(weekday_from_days(days_from_civil(1, 1, 1)), 1u);         // a Monday
  // floor_div(-1, 7) is -1, so floor_mod gives -1 - (-7) = 6 rather than C++'s -1.
  EXPECT_EQ(floor_mod(-1, 7), 6);
  // Week 1 of 2026 (Monday weeks) starts on 29 December 2025; with Sunday weeks on 4 January 2026.
  EXPECT_EQ(first_day_of_week_one(2026, 1), days_from_civil(2025, 12, 29));
  // The Sunday-week result being 4 January means that day is a Sunday, so the shift is floor_mod(0
  // - 0, 7) = 0. With Monday weeks it is floor_mod(0 - 1, 7) = 6 days back, to 29 December 2025.
  EXPECT_EQ(first_day_of_week_one(2026, 0), days_from_civil(2026, 1, 4));
  // 2021's starts on 4 January: 1 to 3 January belong to the 53rd week of 2020.
  EXPECT_EQ(first_day_of_week_one(2021, 1), days_from_civil(2021, 1, 4));
  EXPECT_EQ(days_in_year(2000), 366u);
  EXPECT_EQ(days_in_year(1900), 365u);
}

}  // namespace
}  // namespace pellora
