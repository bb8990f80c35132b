// Proleptic Gregorian calendar arithmetic on day counts since 1970-01-01 (Howard Hinnant's algorithms).
// Exact for every year an int64_t day count can reach without overflow; callers bound the years they accept.
#pragma once

#include <cstdint>

namespace pellora {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to the month's length
};

constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap_year(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` is 1 to 12.
constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : DAYS[m - 1];
}

// Division rounding toward negative infinity; `b` is not 0.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The remainder of floor_div: from 0 to `b` - 1 for a positive `b`.
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

inline constexpr int64_t SECONDS_PER_DAY = 86400;

constexpr unsigned days_in_year(int64_t y) { return is_leap_year(y) ? 366 : 365; }

// The day of the week of a day count, 0 for Sunday to 6 for Saturday (1970-01-01 was a Thursday).
constexpr unsigned weekday_from_days(int64_t z) { return static_cast<unsigned>(floor_mod(z + 4, 7)); }

// The first day of week 1 of `year` for weeks that start on `week_start` (0 for Sunday to 6): the week that
// holds 4 January, so that it has at least four days of the year (ISO 8601's week 1 when weeks start on
// Monday). The days before it belong to the last week of the year before.
constexpr int64_t first_day_of_week_one(int64_t year, unsigned week_start) {
  const int64_t fourth = days_from_civil(year, 1, 4);
  return fourth - floor_mod(static_cast<int64_t>(weekday_from_days(fourth)) - week_start, 7);
}

}  // namespace pellora
