#include "platform/eventkit/recurrence.h"

#include <algorithm>
#include <numeric>
#include <cmath>
#include <climits>
#include <initializer_list>
#include <iterator>
#include <memory>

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

struct IteratorFree {
  void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};
using Iterator = std::unique_ptr<icalrecur_iterator, IteratorFree>;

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

// A libical iterator whose steps are charged by the periods they walk: inside one call libical works
// through every period the rule reaches (every INTERVAL-th of its frequency) up to the next occurrence, so
// a rule that matches once in years costs in one step what a daily rule costs in as many. A period of a
// year weighs more: libical lays out all its days.
class Stepper {
 public:
  Stepper(const icalrecurrencetype& rule, const icaltimetype& first, int64_t start, std::optional<int64_t> until,
          WorkBudget& budget)
      : iterator_(icalrecur_iterator_new(rule, first)),
        periods_(rule),
        interval_(std::max<int64_t>(1, rule.interval)),
        weight_(rule.freq == ICAL_YEARLY_RECURRENCE ? 4 : 1),
        count_(rule.count),
        is_date_(first.is_date != 0),
        position_(periods_.of_day(pellora::floor_div(start, DAY))),
        end_(periods_.of_day(until ? std::min(pellora::floor_div(*until, DAY), LAST_DAY) : LAST_DAY)),
        budget_(budget) {
    if (!budget_.charge()) iterator_.reset();
  }

  explicit operator bool() const { return iterator_ != nullptr; }

  // Moves the iterator to `wall`; false when libical cannot start it there (a rule with COUNT never can).
  bool start_at(int64_t wall) {
    if (!iterator_ || !icalrecur_iterator_set_start(iterator_.get(), wall_time_of(wall, is_date_))) return false;
    position_ = periods_.of_day(pellora::floor_div(wall, DAY));
    return true;
  }
  bool start_at_period(int64_t period) { return start_at(periods_.first_day(period) * DAY); }

  // The next occurrence in wall seconds; none at the end of the rule or when the budget ran out.
  std::optional<int64_t> next() {
    if (!iterator_) return std::nullopt;
    icaltimetype next = icalrecur_iterator_next(iterator_.get());
    if (icaltime_is_null_time(next)) {
      // Ended by COUNT at once; otherwise libical walked on to UNTIL or as far as it reads.
      if (!(count_ > 0 && given_ >= count_)) walk_to(end_);
      iterator_.reset();
      return std::nullopt;
    }
    int64_t at = wall_seconds_of(next);
    if (!walk_to(periods_.of_day(pellora::floor_div(at, DAY)))) {
      iterator_.reset();
      return std::nullopt;
    }
    ++given_;
    return at;
  }

 private:
  bool walk_to(int64_t period) {
    int64_t walked = std::max<int64_t>(1, (period - position_) / interval_);
    position_ = std::max(position_, period);
    return budget_.charge(static_cast<uint64_t>(walked * weight_));
  }

  Iterator iterator_;
  Periods periods_;
  int64_t interval_, weight_, count_;
  bool is_date_;
  int64_t position_, end_;
  int64_t given_ = 0;
  WorkBudget& budget_;
};

// Steps over the occurrences before `end` (wall seconds), counting them; none when the budget ran out.
std::optional<int64_t> count_before(Stepper& stepper, int64_t end, WorkBudget& budget) {
  int64_t n = 0;
  for (;;) {
    std::optional<int64_t> at = stepper.next();
    if (budget.spent()) return std::nullopt;
    if (!at || *at >= end) return n;
    ++n;
  }
}

// For a COUNT rule whose window lies whole periods after its start: a stepper started at the first
// period that may reach the window, with the occurrences before it counted by whole runs of periods, or
// where the periods differ, by the days the rule gives.
// Leaves `stepper` empty when the rule does not allow that; `ended` when the rule ends before.
struct Skipped {
  std::optional<Stepper> stepper;
  int64_t given = 0;
  bool ended = false;
};

// How many times of day each day of a rule gives when its BY-parts of the time of day list them (as
// libical expands them: every hour with every minute with every second); 0 when they list none or list a
// value twice or out of range, where libical's count is not worth guessing.
int64_t times_per_day(const icalrecurrencetype& rule) {
  if (!listed(rule.by_hour) && !listed(rule.by_minute) && !listed(rule.by_second)) return 0;
  int64_t times = 1;
  for (auto [list, high] :
       {std::pair{rule.by_hour, 23}, std::pair{rule.by_minute, 59}, std::pair{rule.by_second, 59}}) {
    if (!listed(list)) continue;
    std::size_t n = 0;
    while (list[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
    if (values_of(list, 0, high, {}).size() != n) return 0;
    times *= static_cast<int64_t>(n);
  }
  return times;
}

// The same rule giving one time a day, DTSTART's: its days are the rule's. libical reads past the first
// end mark of a list, so a list is emptied whole.
icalrecurrencetype one_time_a_day(icalrecurrencetype rule) {
  std::fill(std::begin(rule.by_hour), std::end(rule.by_hour), ICAL_RECURRENCE_ARRAY_MAX);
  std::fill(std::begin(rule.by_minute), std::end(rule.by_minute), ICAL_RECURRENCE_ARRAY_MAX);
  std::fill(std::begin(rule.by_second), std::end(rule.by_second), ICAL_RECURRENCE_ARRAY_MAX);
  rule.count = 0;
  return rule;
}

std::optional<Skipped> skip_to_window(const icalrecurrencetype& rule, const icaltimetype& first, int64_t start,
                                      int64_t from, std::optional<int64_t> until, WorkBudget& budget) {
  Skipped skipped;
  int64_t run = run_of_equal_periods(rule, first);
  // Where the periods differ, a rule that gives several times a day is stepped by its days instead: each
  // day it gives has every time.
  const int64_t times = run == 0 && !listed(rule.by_set_pos) ? times_per_day(rule) : 0;
  if (run == 0 && times == 0) return skipped;
  if (run == 0) run = 1;
  const Periods periods(rule);
  const int64_t interval = std::max<int64_t>(1, rule.interval);
  const int64_t first_period = periods.of_day(pellora::floor_div(start, DAY));
  const int64_t window_period = periods.of_day(pellora::floor_div(from, DAY));
  // Periods the rule reaches that lie whole between its first and the window's.
  const int64_t between = pellora::floor_div(window_period - first_period - 1, interval);
  const int64_t runs = between / run;
  if (runs < 1) return skipped;
  const int64_t target = first_period + (runs * run + 1) * interval;
  if (until && *until < periods.first_day(target) * DAY) {
    skipped.ended = true;
    return skipped;
  }

  icalrecurrencetype uncounted = rule;
  uncounted.count = 0;
  // The first period, from the start on, as libical gives it.
  Stepper first_steps(uncounted, first, start, until, budget);
  std::optional<int64_t> in_first = count_before(first_steps, periods.first_day(first_period + 1) * DAY, budget);
  if (!in_first) return std::nullopt;
  if (*in_first >= rule.count) {
    skipped.ended = true;
    return skipped;
  }
  int64_t before_target = 0;
  if (times > 0) {
    Stepper days(one_time_a_day(rule), first, start, until, budget);
    if (!days.start_at_period(first_period + interval)) {
      if (budget.spent()) return std::nullopt;
      return skipped;
    }
    std::optional<int64_t> given_days = count_before(days, periods.first_day(target) * DAY, budget);
    if (!given_days) return std::nullopt;
    before_target = *given_days * times;
  } else {
    // One run, as libical gives it; every other run gives as many.
    Stepper sample(uncounted, first, start, until, budget);
    if (!sample.start_at_period(first_period + interval)) {
      if (budget.spent()) return std::nullopt;
      return skipped;
    }
    std::optional<int64_t> per_run =
        count_before(sample, periods.first_day(first_period + (run + 1) * interval) * DAY, budget);
    if (!per_run) return std::nullopt;
    before_target = *per_run > 0 && runs > INT64_MAX / 2 / *per_run ? INT64_MAX / 2 : *per_run * runs;
  }
  skipped.given = *in_first + before_target;
  if (skipped.given >= rule.count) {
    skipped.ended = true;
    return skipped;
  }
  skipped.stepper.emplace(uncounted, first, start, until, budget);
  if (!skipped.stepper->start_at_period(target)) skipped.stepper.reset();
  return skipped;
}

Shortfall expand_stepped(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                         std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                         std::vector<int64_t>& out) {
  // Stepped without a zone: the occurrences are wall-clock times, placed in their zone by the caller.
  const icaltimetype first = wall_time_of(start, is_date);
  if (until && *until < from) return Shortfall::NONE;
  Taker taker(rule, start, from, to, budget, max_occurrences, out);
  std::optional<Stepper> stepper;
  if (rule.count > 0 && from > start) {
    std::optional<Skipped> skipped = skip_to_window(rule, first, start, from, until, budget);
    if (!skipped) return Shortfall::WORK;
    if (skipped->ended) return Shortfall::NONE;
    if (skipped->stepper) {
      stepper.emplace(std::move(*skipped->stepper));
      taker.skip(skipped->given);
    }
  }
  if (!stepper) {
    stepper.emplace(rule, first, start, until, budget);
    // Without COUNT nothing before the window matters; a rule libical cannot start there is stepped from
    // its start.
    if (rule.count == 0 && from > start && !stepper->start_at(from)) {
      stepper.emplace(rule, first, start, until, budget);
    }
  }
  while (std::optional<int64_t> at = stepper->next()) {
    if (!taker.take(*at)) break;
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
  return expand_stepped(rule, start, is_date, from, to, until, budget, max_occurrences, out);
}

}  // namespace pellora::platform::eventkit
