#include "platform/eventkit/recurrence.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <numeric>
#include <utility>

#include "base/civil_date.h"
#include "platform/eventkit/time_zones.h"

namespace pellora::platform::eventkit {
namespace {

constexpr int64_t DAY = 86400;

int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// The month's length in the calendar's one copy of the rules, as an int for the day arithmetic here.
int days_in_month(int year, int month) {
  return static_cast<int>(pellora::days_in_month(year, static_cast<unsigned>(month)));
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
    int length = is_leap_year(date.year) ? 366 : 365;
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
        int length = is_leap_year(year) ? 366 : 365;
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

namespace {

// Takes the occurrences an expansion gives, in ascending order: those before `start` are not the rule's,
// those after `last` end it, COUNT ends it, and those from `from` on are kept.
class Taker {
 public:
  Taker(const icalrecurrencetype& rule, int64_t start, int64_t from, int64_t last, WorkBudget& budget,
        std::size_t max_occurrences, std::vector<int64_t>& out)
      : count_(rule.count), start_(start), from_(from), last_(last), budget_(budget), room_(max_occurrences),
        out_(out) {}

  // Occurrences of the rule already passed without being taken one by one.
  void skip(int64_t given) { given_ = given_ > INT64_MAX - given ? INT64_MAX : given_ + given; }
  bool count_reached() const { return count_ > 0 && given_ >= count_; }

  // Takes one occurrence; false when the expansion is over (see shortfall()).
  bool take(int64_t at) {
    if (!budget_.charge()) {
      shortfall_ = Shortfall::WORK;
      return false;
    }
    if (at < start_) return true;
    if (at > last_) return false;
    if (count_ > 0 && ++given_ > count_) return false;
    if (at >= from_) {
      if (room_ == 0) {
        shortfall_ = Shortfall::OCCURRENCES;
        return false;
      }
      --room_;
      out_.push_back(at);
    }
    return true;
  }

  Shortfall shortfall() const { return budget_.spent() ? Shortfall::WORK : shortfall_; }

 private:
  int64_t count_;
  int64_t given_ = 0;
  int64_t start_, from_, last_;
  WorkBudget& budget_;
  std::size_t room_;
  std::vector<int64_t>& out_;
  Shortfall shortfall_ = Shortfall::NONE;
};


// A rule below daily, laid out as the hours, minutes and seconds of each day it may give.
class SubDaily {
 public:
  SubDaily(const icalrecurrencetype& rule, int64_t start)
      : rule_(rule),
        unit_(rule.freq == ICAL_HOURLY_RECURRENCE ? 3600 : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 1),
        period_(unit_ * std::max<int64_t>(1, rule.interval)),
        // Every occurrence lies a whole number of periods after the start of DTSTART's own hour, minute or
        // second.
        anchor_(start - floor_mod(start, unit_)) {
    const icaltimetype first = wall_time_of(start, false);
    hours_ = values_of(rule.by_hour, 0, 23, range_of(0, 23));
    minutes_ = values_of(rule.by_minute, 0, 59, unit_ == 3600 ? std::vector<int>{first.minute} : range_of(0, 59));
    every_second_ = unit_ == 1 && !listed(rule.by_second);
    seconds_ = values_of(rule.by_second, 0, 59, {first.second});
  }

  int64_t period() const { return period_; }
  int64_t anchor() const { return anchor_; }

  bool gives_on(int64_t day) const { return day_matches(rule_, day); }

  // The work one day's visit or count costs beyond its occurrences, on a day the rule gives.
  int64_t day_cost() const {
    if (unit_ == 3600) return 1 + static_cast<int64_t>(hours_.size());
    int64_t cost = 1 + static_cast<int64_t>(hours_.size() * minutes_.size());
    if (unit_ == 1 && !every_second_) cost *= static_cast<int64_t>(seconds_.size());
    return cost;
  }

  // Hands every occurrence of the day to `take` in order; false when `take` ended the expansion.
  template <typename Take>
  bool visit(int64_t day, Take&& take) const {
    if (!day_matches(rule_, day)) return true;
    for (int hour : hours_) {
      int64_t hour_start = day * DAY + int64_t{hour} * 3600;
      if (unit_ == 3600 && floor_mod(hour_start - anchor_, period_) != 0) continue;
      for (int minute : minutes_) {
        int64_t minute_start = hour_start + int64_t{minute} * 60;
        if (unit_ == 60 && floor_mod(minute_start - anchor_, period_) != 0) continue;
        if (every_second_) {
          // Every second of the minute that the period reaches, without trying all sixty.
          for (int64_t second = floor_mod(anchor_ - minute_start, period_); second < 60; second += period_) {
            if (!take(minute_start + second)) return false;
          }
          continue;
        }
        for (int second : seconds_) {
          int64_t at = minute_start + second;
          if (unit_ == 1 && floor_mod(at - anchor_, period_) != 0) continue;
          if (!take(at)) return false;
        }
      }
    }
    return true;
  }

  // How many occurrences the day has, without giving them one by one.
  int64_t count(int64_t day) const {
    if (!day_matches(rule_, day)) return 0;
    int64_t n = 0;
    for (int hour : hours_) {
      int64_t hour_start = day * DAY + int64_t{hour} * 3600;
      if (unit_ == 3600) {
        if (floor_mod(hour_start - anchor_, period_) == 0) {
          n += static_cast<int64_t>(minutes_.size() * seconds_.size());
        }
        continue;
      }
      for (int minute : minutes_) {
        int64_t minute_start = hour_start + int64_t{minute} * 60;
        if (unit_ == 60) {
          if (floor_mod(minute_start - anchor_, period_) == 0) n += static_cast<int64_t>(seconds_.size());
          continue;
        }
        if (every_second_) {
          int64_t first = floor_mod(anchor_ - minute_start, period_);
          if (first < 60) n += (59 - first) / period_ + 1;
          continue;
        }
        for (int second : seconds_) n += floor_mod(minute_start + second - anchor_, period_) == 0 ? 1 : 0;
      }
    }
    return n;
  }

  // How many occurrences one period starting at `at` (on the period's phase) has, for periods of a day or
  // longer: it gives the hour, minute or second it starts in, expanded by the finer BY-parts.
  int64_t count_period(int64_t at) const {
    if (!day_matches(rule_, pellora::floor_div(at, DAY))) return 0;
    icaltimetype time = wall_time_of(at, false);
    auto has = [](const std::vector<int>& values, int value) {
      return std::binary_search(values.begin(), values.end(), value);
    };
    if (!has(hours_, time.hour)) return 0;
    if (unit_ == 3600) return static_cast<int64_t>(minutes_.size() * seconds_.size());
    if (!has(minutes_, time.minute)) return 0;
    if (unit_ == 60) return static_cast<int64_t>(seconds_.size());
    return every_second_ || has(seconds_, time.second) ? 1 : 0;
  }

  // After how many days the occurrences of a day repeat, for the days after the first; 0 when they
  // never repeat within a useful stretch (the months or days of the month or year limit them).
  int64_t cycle_days() const {
    if (listed(rule_.by_month) || listed(rule_.by_month_day) || listed(rule_.by_year_day)) return 0;
    // The phase of the period at midnight comes back after this many days.
    int64_t days = period_ / std::gcd(period_, DAY);
    if (listed(rule_.by_day)) days = days / std::gcd(days, int64_t{7}) * 7;
    return days;
  }

 private:
  const icalrecurrencetype& rule_;
  int64_t unit_, period_, anchor_;
  std::vector<int> hours_, minutes_, seconds_;
  bool every_second_ = false;
};

// A day the rule does not give costs one unit, one it gives the work of going through its times.
bool charge_day(const SubDaily& rule, int64_t day, WorkBudget& budget) {
  return budget.charge(rule.gives_on(day) ? rule.day_cost() : 1);
}

// Counts the occurrences on the whole days [first_day, end_day) without visiting them. False when the
// work budget ran out.
bool count_whole_days(const SubDaily& rule, int64_t first_day, int64_t end_day, WorkBudget& budget, Taker& taker) {
  int64_t days = end_day - first_day;
  if (days <= 0) return true;
  if (rule.period() >= DAY) {
    // Fewer periods than days: count period by period, from the first on the rule's phase.
    int64_t at = first_day * DAY + floor_mod(rule.anchor() - first_day * DAY, rule.period());
    for (; at < end_day * DAY && !taker.count_reached(); at += rule.period()) {
      if (!budget.charge()) return false;
      taker.skip(rule.count_period(at));
    }
    return true;
  }
  int64_t cycle = rule.cycle_days();
  int64_t day = first_day;
  if (cycle > 0 && cycle <= days) {
    int64_t per_cycle = 0;
    for (int64_t d = first_day; d < first_day + cycle; ++d) {
      if (!charge_day(rule, d, budget)) return false;
      per_cycle += rule.count(d);
    }
    int64_t cycles = days / cycle;
    // Saturates rather than overflows; a COUNT is below 2^31.
    taker.skip(per_cycle > 0 && cycles > INT64_MAX / per_cycle ? INT64_MAX : per_cycle * cycles);
    day = first_day + cycles * cycle;
  }
  for (; day < end_day && !taker.count_reached(); ++day) {
    if (!charge_day(rule, day, budget)) return false;
    taker.skip(rule.count(day));
  }
  return true;
}

Shortfall expand_sub_daily(const icalrecurrencetype& rule, int64_t start, int64_t from, int64_t to,
                           std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                           std::vector<int64_t>& out) {
  if (!allowed_below_daily(rule) || !can_match(rule)) return Shortfall::NONE;
  int64_t last = to;
  if (until) last = std::min(last, *until);
  if (last < from || last < start) return Shortfall::NONE;
  const SubDaily layout(rule, start);
  Taker taker(rule, start, from, last, budget, max_occurrences, out);
  const int64_t start_day = pellora::floor_div(start, DAY);
  const int64_t from_day = pellora::floor_div(std::max(start, from), DAY);
  const int64_t last_day = pellora::floor_div(last, DAY);
  int64_t day = from_day;
  if (rule.count > 0 && start_day < from_day) {
    // COUNT needs what came before the window: the start's own day one by one, whole days counted.
    if (!charge_day(layout, start_day, budget)) return Shortfall::WORK;
    if (!layout.visit(start_day, [&](int64_t at) { return taker.take(at); })) return taker.shortfall();
    if (!count_whole_days(layout, start_day + 1, from_day, budget, taker)) return Shortfall::WORK;
    if (taker.count_reached()) return Shortfall::NONE;
  }
  for (; day <= last_day; ++day) {
    if (!charge_day(layout, day, budget)) return Shortfall::WORK;
    if (!layout.visit(day, [&](int64_t at) { return taker.take(at); })) return taker.shortfall();
  }
  return Shortfall::NONE;
}


// The periods of a rule of daily frequency or longer, numbered on from 1970 (days, weeks from the rule's
// first day of the week, months, years), and the first day of each.
class Periods {
 public:
  explicit Periods(const icalrecurrencetype& rule) : freq_(rule.freq) {
    // Day 0 (1970-01-01) was a Thursday; libical numbers Sunday 1 to Saturday 7.
    int week_start = rule.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : rule.week_start;
    week_base_ = floor_mod(week_start - 5, 7);
  }

  int64_t of_day(int64_t day) const {
    switch (freq_) {
      case ICAL_WEEKLY_RECURRENCE: return pellora::floor_div(day - week_base_, 7);
      case ICAL_MONTHLY_RECURRENCE: {
        CivilDate date = pellora::civil_from_days(day);
        return date.year * 12 + date.month - 1;
      }
      case ICAL_YEARLY_RECURRENCE: return pellora::civil_from_days(day).year;
      default: return day;
    }
  }

  int64_t first_day(int64_t period) const {
    switch (freq_) {
      case ICAL_WEEKLY_RECURRENCE: return week_base_ + period * 7;
      case ICAL_MONTHLY_RECURRENCE:
        return pellora::days_from_civil(pellora::floor_div(period, 12),
                                        static_cast<unsigned>(floor_mod(period, 12)) + 1, 1);
      case ICAL_YEARLY_RECURRENCE: return pellora::days_from_civil(period, 1, 1);
      default: return period;
    }
  }

 private:
  icalrecurrencetype_frequency freq_;
  int64_t week_base_ = 0;
};

bool without_positions(const short* by_day) {
  for (std::size_t i = 0; by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_day_position(by_day[i]) != 0) return false;
  }
  return true;
}

// Whether a day counted from the start (`forward`, 1 the first) and one counted from the end (`back`, 1
// the last) can be one day in a period of `shortest` or more days: then the period gives one occurrence
// where another gives two, and the count per period is not the same everywhere.
bool may_coincide(int forward, int back, int shortest) { return forward + back - 1 >= shortest; }

// Every weekday position within `most` of either end, none that can fall on another of its weekday.
bool positions_within(const short* by_day, int most) {
  for (std::size_t i = 0; by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    int position = icalrecurrencetype_day_position(by_day[i]);
    if (position == 0 || std::abs(position) > most) return false;
    for (std::size_t j = 0; j < i; ++j) {
      const int other = icalrecurrencetype_day_position(by_day[j]);
      if (icalrecurrencetype_day_day_of_week(by_day[j]) == icalrecurrencetype_day_day_of_week(by_day[i]) &&
          (position > 0) != (other > 0) && may_coincide(std::max(position, other), -std::min(position, other), most)) {
        return false;
      }
    }
  }
  return true;
}

// Every month day within `most` of either end, none that can fall on another.
bool month_days_within(const short* days, int most) {
  for (std::size_t i = 0; days[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (days[i] == 0 || std::abs(days[i]) > most) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if ((days[i] > 0) != (days[j] > 0) &&
          may_coincide(std::max<int>(days[i], days[j]), -std::min<int>(days[i], days[j]), most)) {
        return false;
      }
    }
  }
  return true;
}

// The shortest day a month can have.
int shortest(int month) { return month == 2 ? 28 : days_in_month(2001, month); }

// How many periods of a rule of daily frequency or longer make a run whose occurrences number the same
// wherever it starts after the first period; 0 when the number depends on the calendar (months of
// different lengths, weekdays falling four or five times in a month, leap days). The BY-parts of the time
// of day give each day the same number, so only the days count.
int64_t run_of_equal_periods(const icalrecurrencetype& rule, const icaltimetype& first) {
  if (listed(rule.by_year_day) || listed(rule.by_week_no)) return 0;
  for (std::size_t i = 0; rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_month_is_leap(rule.by_month[i])) return 0;
  }
  const int64_t interval = std::max<int64_t>(1, rule.interval);
  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
      if (listed(rule.by_month) || listed(rule.by_month_day) || listed(rule.by_set_pos)) return 0;
      if (!listed(rule.by_day)) return 1;
      if (!without_positions(rule.by_day)) return 0;
      // Weekdays come back after seven days: after 7 / gcd(INTERVAL, 7) periods.
      return 7 / std::gcd(interval % 7 == 0 ? int64_t{7} : interval % 7, int64_t{7});
    case ICAL_WEEKLY_RECURRENCE:
      if (listed(rule.by_month) || listed(rule.by_month_day) || listed(rule.by_set_pos)) return 0;
      return without_positions(rule.by_day) ? 1 : 0;
    case ICAL_MONTHLY_RECURRENCE:
      if (listed(rule.by_month)) return 0;
      if (listed(rule.by_month_day) && listed(rule.by_day)) return 0;
      if (listed(rule.by_month_day)) return month_days_within(rule.by_month_day, 28) ? 1 : 0;
      if (listed(rule.by_day)) return positions_within(rule.by_day, 4) ? 1 : 0;
      return first.day <= 28 ? 1 : 0;
    case ICAL_YEARLY_RECURRENCE: {
      std::vector<int> months;
      for (std::size_t i = 0; rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        months.push_back(icalrecurrencetype_month_month(rule.by_month[i]));
      }
      if (listed(rule.by_day)) {
        return !months.empty() && !listed(rule.by_month_day) && positions_within(rule.by_day, 4) ? 1 : 0;
      }
      if (months.empty()) {
        if (listed(rule.by_month_day)) return 0;
        months.push_back(first.month);
      }
      for (int month : months) {
        if (month < 1 || month > 12) return 0;
        if (listed(rule.by_month_day) ? !month_days_within(rule.by_month_day, shortest(month))
                                      : first.day > shortest(month)) {
          return 0;
        }
      }
      return 1;
    }
    default: return 0;
  }
}

// The last day libical may give (it reads years up to 9999).
constexpr int64_t LAST_DAY = 2932896;  // 9999-12-31

// A rule of daily frequency or longer, expanded here rather than by libical: libical works through every
// period up to the next occurrence inside one call, at up to a millisecond a period for rules that rarely
// or never match (a yearly rule with week numbers, a monthly one whose BYSETPOS no month reaches), and it
// picks the wrong weeks for week numbers near the year's end and for WEEKLY with INTERVAL under some WKST.
// Here each period's days are looked at one by one, so the work charged follows the days looked at.
class Pattern {
 public:
  Pattern(const icalrecurrencetype& rule, int64_t start, bool is_date)
      : periods_(rule), freq_(rule.freq) {
    const icaltimetype first = wall_time_of(start, is_date);
    const int64_t start_day = pellora::floor_div(start, DAY);
    week_start_ = rule.week_start == ICAL_NO_WEEKDAY ? 1 : static_cast<int>(rule.week_start) - 1;
    for (std::size_t i = 0; rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int month = icalrecurrencetype_month_month(rule.by_month[i]);
      if (month >= 1 && month <= 12 && !icalrecurrencetype_month_is_leap(rule.by_month[i])) months_[month] = true;
    }
    by_month_ = listed(rule.by_month);
    for (std::size_t i = 0; rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1;
      if (weekday < 0 || weekday > 6) continue;
      int position = icalrecurrencetype_day_position(rule.by_day[i]);
      // Positions count within a month or a year only.
      if (freq_ != ICAL_MONTHLY_RECURRENCE && freq_ != ICAL_YEARLY_RECURRENCE) position = 0;
      week_days_.emplace_back(position, weekday);
    }
    by_day_ = listed(rule.by_day);
    month_days_ = values_of(rule.by_month_day, -31, 31, {});
    by_month_day_ = listed(rule.by_month_day);
    year_days_ = values_of(rule.by_year_day, -366, 366, {});
    by_year_day_ = listed(rule.by_year_day);
    week_numbers_ = values_of(rule.by_week_no, -53, 53, {});
    by_week_no_ = listed(rule.by_week_no);
    // Without any BY-part of the day, the day comes from DTSTART, as RFC 5545 reads it.
    if (!by_week_no_ && !by_year_day_ && !by_month_day_ && !by_day_) {
      if (freq_ == ICAL_YEARLY_RECURRENCE) {
        if (!by_month_) months_[first.month] = by_month_ = true;
        month_days_ = {first.day};
        by_month_day_ = true;
      } else if (freq_ == ICAL_MONTHLY_RECURRENCE) {
        month_days_ = {first.day};
        by_month_day_ = true;
      } else if (freq_ == ICAL_WEEKLY_RECURRENCE) {
        week_days_.emplace_back(0, weekday_of(start_day));
        by_day_ = true;
      }
    }
    if (is_date) {
      times_ = {0};
    } else {
      const std::vector<int> hours = values_of(rule.by_hour, 0, 23, {first.hour});
      const std::vector<int> minutes = values_of(rule.by_minute, 0, 59, {first.minute});
      const std::vector<int> seconds = values_of(rule.by_second, 0, 60, {first.second});
      for (int h : hours) {
        for (int m : minutes) {
          for (int s : seconds) times_.push_back(int64_t{h} * 3600 + int64_t{m} * 60 + s);
        }
      }
    }
    for (std::size_t i = 0; rule.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      if (rule.by_set_pos[i] != 0) set_positions_.push_back(rule.by_set_pos[i]);
    }
    by_set_pos_ = listed(rule.by_set_pos);
  }

  const Periods& periods() const { return periods_; }

  // A period's occurrences: its days (ascending) each with every time of day, narrowed by BYSETPOS.
  struct PeriodSet {
    std::vector<int64_t> days;
    std::vector<int64_t> chosen;  // with BYSETPOS: the indices it keeps, ascending
    const std::vector<int64_t>* times = nullptr;
    bool by_set_pos = false;

    int64_t all() const { return static_cast<int64_t>(days.size() * times->size()); }
    int64_t size() const { return by_set_pos ? static_cast<int64_t>(chosen.size()) : all(); }
    int64_t at(int64_t i) const {
      const int64_t index = by_set_pos ? chosen[static_cast<std::size_t>(i)] : i;
      const auto per_day = static_cast<int64_t>(times->size());
      return days[static_cast<std::size_t>(index / per_day)] * DAY +
             (*times)[static_cast<std::size_t>(index % per_day)];
    }
    // The first index whose occurrence is at or after `wall`.
    int64_t first_from(int64_t wall) const {
      int64_t low = 0, high = size();
      while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        if (at(middle) < wall) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      return low;
    }
  };

  // The occurrences of `period`; false when the budget cannot cover the days looked at.
  bool period_set(int64_t period, WorkBudget& budget, PeriodSet& set) const {
    set.days.clear();
    set.chosen.clear();
    set.times = &times_;
    set.by_set_pos = by_set_pos_;
    const int64_t first = periods_.first_day(period);
    const int64_t end = periods_.first_day(period + 1);
    // A day looked at is some tens of nanoseconds; a unit covers eight.
    if (freq_ == ICAL_YEARLY_RECURRENCE && by_month_) {
      const int64_t year = period;
      std::size_t looked = 0;
      for (int month = 1; month <= 12; ++month) {
        if (!months_[month]) continue;
        const int64_t month_first = pellora::days_from_civil(year, static_cast<unsigned>(month), 1);
        const int64_t month_end = month_first + days_in_month(static_cast<int>(year), month);
        looked += static_cast<std::size_t>(month_end - month_first);
        add_days(month_first, month_end, set.days);
      }
      if (!budget.charge(1 + looked / 8)) return false;
    } else {
      if (!budget.charge(1 + static_cast<uint64_t>(end - first) / 8)) return false;
      add_days(first, end, set.days);
    }
    if (by_set_pos_) {
      const int64_t n = set.all();
      for (int position : set_positions_) {
        const int64_t index = position > 0 ? position - 1 : n + position;
        if (index >= 0 && index < n) set.chosen.push_back(index);
      }
      std::sort(set.chosen.begin(), set.chosen.end());
      set.chosen.erase(std::unique(set.chosen.begin(), set.chosen.end()), set.chosen.end());
      if (!budget.charge(set.chosen.size())) return false;
    }
    return true;
  }

 private:
  // 0 for Sunday to 6 for Saturday; day 0 (1970-01-01) was a Thursday.
  static int weekday_of(int64_t day) { return static_cast<int>(floor_mod(day + 4, 7)); }

  // The first day of week 1 of a year: the week (from WKST) that holds 4 January, so that it has at least
  // four days of the year.
  int64_t first_week_day(int64_t year) const {
    const int64_t fourth = pellora::days_from_civil(year, 1, 4);
    return fourth - floor_mod(weekday_of(fourth) - week_start_, 7);
  }

  // The first days of week 1 of the years around one year, for numbering its days' weeks.
  struct WeekYears {
    int64_t year = INT64_MIN;
    std::array<int64_t, 4> first{};  // of year - 1 to year + 2

    void cover(const Pattern& pattern, int64_t y) {
      if (y == year) return;
      year = y;
      for (int64_t i = 0; i < 4; ++i) first[static_cast<std::size_t>(i)] = pattern.first_week_day(y - 1 + i);
    }
  };

  // Whether a day's week, numbered in the year its week belongs to, is listed.
  bool week_listed(int64_t day, const WeekYears& years) const {
    std::size_t index = 1;  // the week-numbering year among years.first
    if (day < years.first[1]) {
      index = 0;
    } else if (day >= years.first[2]) {
      index = 2;
    }
    const int64_t begins = years.first[index];
    const int64_t weeks = (years.first[index + 1] - begins) / 7;
    const int64_t number = (day - begins) / 7 + 1;
    return std::binary_search(week_numbers_.begin(), week_numbers_.end(), static_cast<int>(number)) ||
           std::binary_search(week_numbers_.begin(), week_numbers_.end(), static_cast<int>(number - weeks - 1));
  }

  // Adds the days of [first, end) that every BY-part of the day lets through.
  void add_days(int64_t first, int64_t end, std::vector<int64_t>& days) const {
    CivilDate date = pellora::civil_from_days(first);
    int64_t year_first = pellora::days_from_civil(date.year, 1, 1);
    int64_t month_first = first - (date.day - 1);
    WeekYears week_years;
    for (int64_t day = first; day < end; ++day) {
      if (day != first) {
        if (++date.day > pellora::days_in_month(date.year, date.month)) {
          date.day = 1;
          month_first = day;
          if (++date.month > 12) {
            date.month = 1;
            ++date.year;
            year_first = day;
          }
        }
      }
      if (by_month_ && !months_[date.month]) continue;
      const int month_length = static_cast<int>(pellora::days_in_month(date.year, date.month));
      if (by_month_day_) {
        const int d = static_cast<int>(date.day);
        if (!std::binary_search(month_days_.begin(), month_days_.end(), d) &&
            !std::binary_search(month_days_.begin(), month_days_.end(), d - month_length - 1)) {
          continue;
        }
      }
      if (by_year_day_) {
        const int year_length = pellora::is_leap_year(date.year) ? 366 : 365;
        const int d = static_cast<int>(day - year_first) + 1;
        if (!std::binary_search(year_days_.begin(), year_days_.end(), d) &&
            !std::binary_search(year_days_.begin(), year_days_.end(), d - year_length - 1)) {
          continue;
        }
      }
      if (by_week_no_) {
        week_years.cover(*this, date.year);
        if (!week_listed(day, week_years)) continue;
      }
      if (by_day_ && !weekday_fits(day, date, month_first, month_length, year_first)) continue;
      days.push_back(day);
    }
  }

  // A numbered weekday counts within the month for monthly rules and yearly ones that name months, else
  // within the year.
  bool weekday_fits(int64_t day, const CivilDate& date, int64_t month_first, int month_length,
                    int64_t year_first) const {
    const int weekday = weekday_of(day);
    for (const auto& [position, wanted] : week_days_) {
      if (wanted != weekday) continue;
      if (position == 0) return true;
      int64_t scope_first = year_first, scope_end = year_first + (pellora::is_leap_year(date.year) ? 366 : 365);
      if (freq_ == ICAL_MONTHLY_RECURRENCE || by_month_) {
        scope_first = month_first;
        scope_end = month_first + month_length;
      }
      const int64_t forward = (day - scope_first) / 7 + 1;
      const int64_t back = -((scope_end - 1 - day) / 7 + 1);
      if (position == forward || position == back) return true;
    }
    return false;
  }

  Periods periods_;
  icalrecurrencetype_frequency freq_;
  int week_start_ = 1;  // 0 for Sunday
  std::array<bool, 13> months_{};
  bool by_month_ = false, by_day_ = false, by_month_day_ = false, by_year_day_ = false, by_week_no_ = false,
       by_set_pos_ = false;
  std::vector<std::pair<int, int>> week_days_;  // position (0 for every one), weekday (0 = Sunday)
  std::vector<int> month_days_, year_days_, week_numbers_, set_positions_;
  std::vector<int64_t> times_;  // seconds into the day, ascending
};

// After how many periods without an occurrence a rule never gives one again: the calendar repeats itself
// every 400 years, and the periods a rule reaches go through every phase of that within as many steps.
int64_t repeating_periods(icalrecurrencetype_frequency freq) {
  switch (freq) {
    case ICAL_YEARLY_RECURRENCE: return 400;
    case ICAL_MONTHLY_RECURRENCE: return 4800;
    case ICAL_WEEKLY_RECURRENCE: return 20871;
    default: return 146097;
  }
}

// Where stepping through the periods starts: the period reached by the rule at or after the window's, with
// the occurrences before it counted when the rule has COUNT.
struct Skipped {
  int64_t period = 0;
  int64_t given = 0;
  bool ended = false;
};

// For a COUNT rule whose window lies whole periods after its start: the occurrences before the window
// counted by whole runs of periods that give the same number each, and period by period where they differ.
// None when the budget ran out.
std::optional<Skipped> skip_counted(const icalrecurrencetype& rule, const Pattern& pattern, const icaltimetype& first,
                                    int64_t start, int64_t from, std::optional<int64_t> until, WorkBudget& budget) {
  const Periods& periods = pattern.periods();
  const int64_t interval = std::max<int64_t>(1, rule.interval);
  const int64_t first_period = periods.of_day(pellora::floor_div(start, DAY));
  const int64_t window_period = periods.of_day(pellora::floor_div(from, DAY));
  // Periods the rule reaches that lie whole between its first and the window's.
  const int64_t between = pellora::floor_div(window_period - first_period - 1, interval);
  Skipped skipped;
  skipped.period = first_period;
  if (between < 1) return skipped;
  Pattern::PeriodSet set;
  // The first period gives what lies from DTSTART on; DTSTART counts when the rule gives it, as libical
  // and other readers count it.
  if (!pattern.period_set(first_period, budget, set)) return std::nullopt;
  int64_t given = set.size() - set.first_from(start);
  const int64_t end_period = first_period + (between + 1) * interval;
  int64_t period = first_period + interval;
  const int64_t run = run_of_equal_periods(rule, first);
  if (run > 0 && between / run >= 1) {
    int64_t per_run = 0;
    for (int64_t i = 0; i < run; ++i) {
      if (!pattern.period_set(period + i * interval, budget, set)) return std::nullopt;
      per_run += set.size();
    }
    const int64_t runs = between / run;
    given += per_run > 0 && runs > INT64_MAX / 4 / per_run ? INT64_MAX / 4 : per_run * runs;
    period += runs * run * interval;
  }
  int64_t empty = 0;
  for (; period < end_period && given < rule.count; period += interval) {
    if (until && *until < periods.first_day(period) * DAY) break;
    if (!pattern.period_set(period, budget, set)) return std::nullopt;
    given += set.size();
    empty = set.size() == 0 ? empty + 1 : 0;
    if (empty >= repeating_periods(rule.freq)) break;
  }
  skipped.ended = given >= rule.count || period < end_period ||
                  (until && *until < periods.first_day(end_period) * DAY);
  skipped.period = end_period;
  skipped.given = given;
  return skipped;
}

Shortfall expand_periods(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                         std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                         std::vector<int64_t>& out) {
  int64_t last = std::min(to, until.value_or(INT64_MAX));
  if (last < from || last < start) return Shortfall::NONE;
  const Pattern pattern(rule, start, is_date);
  const Periods& periods = pattern.periods();
  const int64_t interval = std::max<int64_t>(1, rule.interval);
  const int64_t first_period = periods.of_day(pellora::floor_div(start, DAY));
  Taker taker(rule, start, from, last, budget, max_occurrences, out);
  int64_t period = first_period;
  if (rule.count > 0 && from > start) {
    std::optional<Skipped> skipped =
        skip_counted(rule, pattern, wall_time_of(start, is_date), start, from, until, budget);
    if (!skipped) return Shortfall::WORK;
    if (skipped->ended) return Shortfall::NONE;
    period = skipped->period;
    taker.skip(skipped->given);
  } else if (from > start) {
    // Without COUNT nothing before the window matters.
    const int64_t window_period = periods.of_day(pellora::floor_div(from, DAY));
    period = first_period + std::max<int64_t>(0, (window_period - first_period + interval - 1) / interval) * interval;
  }
  const int64_t last_day = std::min(pellora::floor_div(last, DAY), LAST_DAY);
  Pattern::PeriodSet set;
  int64_t empty = 0;
  for (; periods.first_day(period) <= last_day; period += interval) {
    if (!pattern.period_set(period, budget, set)) return Shortfall::WORK;
    if (set.size() == 0) {
      if (++empty >= repeating_periods(rule.freq)) break;
      continue;
    }
    empty = 0;
    // Occurrences before DTSTART are not the rule's.
    int64_t i = set.first_from(start);
    const int64_t window = set.first_from(from);
    if (window > i) {
      // Those before the window are counted, not taken one by one.
      if (rule.count > 0) taker.skip(window - i);
      i = window;
    }
    for (; i < set.size(); ++i) {
      if (!taker.take(set.at(i))) return taker.shortfall();
    }
  }
  return taker.shortfall();
}

}  // namespace


bool is_sub_daily(const icalrecurrencetype& rule) {
  return rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_SECONDLY_RECURRENCE;
}

Shortfall expand_rule(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                      std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                      std::vector<int64_t>& out) {
  if (rule.freq == ICAL_NO_RECURRENCE || !can_match(rule)) return Shortfall::NONE;
  if (is_sub_daily(rule)) return expand_sub_daily(rule, start, from, to, until, budget, max_occurrences, out);
  return expand_periods(rule, start, is_date, from, to, until, budget, max_occurrences, out);
}

}  // namespace pellora::platform::eventkit
