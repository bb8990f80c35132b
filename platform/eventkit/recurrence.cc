#include "platform/eventkit/recurrence.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "platform/eventkit/time_zones.h"

namespace pellora::platform::eventkit {
namespace {

constexpr int64_t DAY = 86400;

int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// The values of one BY-part in [low, high], sorted and without repeats; `fallback` when it lists none.
std::vector<int> values_of(const short* list, int low, int high, std::vector<int> fallback) {
  std::vector<int> values;
  for (std::size_t i = 0; list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (list[i] >= low && list[i] <= high) values.push_back(list[i]);
  }
  if (list[0] == ICAL_RECURRENCE_ARRAY_MAX) return fallback;
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<int> range_of(int low, int high) {
  std::vector<int> values;
  for (int v = low; v <= high; ++v) values.push_back(v);
  return values;
}

bool listed(const short* list) { return list[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// Whether a day passes the day-level BY-parts of a rule below daily (all of them limit).
bool day_matches(const icalrecurrencetype& rule, int64_t day) {
  icaltimetype date = wall_time_of(day * DAY, true);
  if (listed(rule.by_month)) {
    bool found = false;
    for (std::size_t i = 0; rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX && !found; ++i) {
      found = icalrecurrencetype_month_month(rule.by_month[i]) == date.month;
    }
    if (!found) return false;
  }
  if (listed(rule.by_month_day)) {
    int length = days_in_month(date.year, date.month);
    bool found = false;
    for (std::size_t i = 0; rule.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX && !found; ++i) {
      int d = rule.by_month_day[i];
      found = d > 0 ? d == date.day : length + d + 1 == date.day;
    }
    if (!found) return false;
  }
  if (listed(rule.by_year_day)) {
    int length = is_leap(date.year) ? 366 : 365;
    int year_day = icaltime_day_of_year(date);
    bool found = false;
    for (std::size_t i = 0; rule.by_year_day[i] != ICAL_RECURRENCE_ARRAY_MAX && !found; ++i) {
      int d = rule.by_year_day[i];
      found = d > 0 ? d == year_day : length + d + 1 == year_day;
    }
    if (!found) return false;
  }
  if (listed(rule.by_day)) {
    // Days since 1970 to libical's weekday numbering (Sunday 1 to Saturday 7); 1970-01-01 was a Thursday.
    int weekday = static_cast<int>(floor_mod(day + 4, 7)) + 1;
    bool found = false;
    for (std::size_t i = 0; rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX && !found; ++i) {
      found = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) == weekday;
    }
    if (!found) return false;
  }
  return true;
}

bool allowed_below_daily(const icalrecurrencetype& rule) {
  if (listed(rule.by_week_no) || listed(rule.by_set_pos)) return false;
  for (std::size_t i = 0; rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return false;
  }
  for (std::size_t i = 0; rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_month_is_leap(rule.by_month[i])) return false;
  }
  return true;
}

}  // namespace

CpuBudget::CpuBudget(double seconds) {
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &deadline_);
  double whole = std::floor(std::max(0.0, seconds));
  deadline_.tv_sec += static_cast<time_t>(whole);
  deadline_.tv_nsec += static_cast<long>((std::max(0.0, seconds) - whole) * 1e9);
  if (deadline_.tv_nsec >= 1000000000L) {
    deadline_.tv_sec += 1;
    deadline_.tv_nsec -= 1000000000L;
  }
}

bool CpuBudget::spent() {
  if (spent_) return true;
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  spent_ = now.tv_sec > deadline_.tv_sec || (now.tv_sec == deadline_.tv_sec && now.tv_nsec >= deadline_.tv_nsec);
  return spent_;
}

bool month_named(const icalrecurrencetype& rule, int month) {
  if (!listed(rule.by_month)) return true;
  for (std::size_t i = 0; rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_month_month(rule.by_month[i]) == month) return true;
  }
  return false;
}

bool can_match(const icalrecurrencetype& rule) {
  if (listed(rule.by_month_day)) {
    bool meet = false;
    for (int month = 1; month <= 12 && !meet; ++month) {
      if (!month_named(rule, month)) continue;
      int longest = days_in_month(2000, month);
      for (std::size_t i = 0; rule.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX && !meet; ++i) {
        int d = rule.by_month_day[i];
        meet = d != 0 && std::abs(d) <= longest;
      }
    }
    if (!meet) return false;
  }
  if (listed(rule.by_year_day)) {
    // A day of the year lies in one month in common years and in one in leap years.
    bool meet = false;
    for (std::size_t i = 0; rule.by_year_day[i] != ICAL_RECURRENCE_ARRAY_MAX && !meet; ++i) {
      int d = rule.by_year_day[i];
      for (int year : {2001, 2000}) {
        int length = is_leap(year) ? 366 : 365;
        int day = d > 0 ? d : length + d + 1;
        if (d == 0 || day < 1 || day > length) continue;
        int month = 1;
        while (day > days_in_month(year, month)) day -= days_in_month(year, month++);
        meet = meet || month_named(rule, month);
      }
    }
    if (!meet) return false;
  }
  return true;
}

bool is_sub_daily(const icalrecurrencetype& rule) {
  return rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_SECONDLY_RECURRENCE;
}

bool expand_sub_daily(const icalrecurrencetype& rule, int64_t start, int64_t from, int64_t to,
                      std::optional<int64_t> until, std::size_t& steps_left, CpuBudget& budget,
                      std::vector<int64_t>& out) {
  if (!is_sub_daily(rule) || !allowed_below_daily(rule) || !can_match(rule)) return true;
  const int64_t unit = rule.freq == ICAL_HOURLY_RECURRENCE ? 3600 : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 1;
  const int64_t period = unit * std::max<int64_t>(1, rule.interval);
  // Every occurrence lies a whole number of periods after the start of DTSTART's own hour, minute or second.
  const int64_t anchor = start - floor_mod(start, unit);
  const icaltimetype first = wall_time_of(start, false);
  const std::vector<int> hours = values_of(rule.by_hour, 0, 23, range_of(0, 23));
  const std::vector<int> minutes =
      values_of(rule.by_minute, 0, 59, unit == 3600 ? std::vector<int>{first.minute} : range_of(0, 59));
  const bool every_second = unit == 1 && !listed(rule.by_second);
  const std::vector<int> seconds = values_of(rule.by_second, 0, 59, {first.second});
  const bool counted = rule.count > 0;
  int64_t given = 0;
  int64_t last = to - 1;
  if (until) last = std::min(last, *until);
  // Without COUNT nothing before the window needs stepping through.
  const int64_t begin = counted ? start : std::max(start, from);
  const int64_t first_day = (begin - floor_mod(begin, DAY)) / DAY;
  const int64_t last_day = (last - floor_mod(last, DAY)) / DAY;

  // Takes one occurrence; false when the expansion is over.
  auto take = [&](int64_t at) {
    if (at < start) return true;
    if (at > last) return false;
    if (counted && ++given > rule.count) return false;
    if (steps_left == 0) return false;
    --steps_left;
    if (at >= from) out.push_back(at);
    return true;
  };

  for (int64_t day = first_day; day <= last_day; ++day) {
    if (budget.spent()) return false;
    if (!day_matches(rule, day)) continue;
    for (int hour : hours) {
      int64_t hour_start = day * DAY + int64_t{hour} * 3600;
      if (unit == 3600 && floor_mod(hour_start - anchor, period) != 0) continue;
      for (int minute : minutes) {
        int64_t minute_start = hour_start + int64_t{minute} * 60;
        if (unit == 60 && floor_mod(minute_start - anchor, period) != 0) continue;
        if (every_second) {
          // Every second of the minute that the period reaches, without trying all sixty.
          for (int64_t second = floor_mod(anchor - minute_start, period); second < 60; second += period) {
            if (!take(minute_start + second)) return true;
          }
          continue;
        }
        for (int second : seconds) {
          int64_t at = minute_start + second;
          if (unit == 1 && floor_mod(at - anchor, period) != 0) continue;
          if (!take(at)) return true;
        }
      }
    }
  }
  return true;
}

}  // namespace pellora::platform::eventkit
