#include "platform/eventkit/recurrence.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "base/civil_date.h"
#include "platform/eventkit/ics_lines.h"
#include "platform/eventkit/time_zones.h"

namespace pellora::platform::eventkit {
namespace {

// The values of one BY-part in [low, high], sorted and without repeats; `fallback` when it lists none.
std::vector<int> values_of(const short* list, int low, int high, std::vector<int> fallback) {
  if (!listed(list)) return fallback;
  std::vector<int> values;
  for_each_entry(list, [&](short value) {
    if (value >= low && value <= high) values.push_back(value);
  });
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<int> range_of(int low, int high) {
  std::vector<int> values;
  for (int v = low; v <= high; ++v) values.push_back(v);
  return values;
}

std::size_t entries(const short* list) {
  std::size_t n = 0;
  for_each_entry(list, [&](short) { ++n; });
  return n;
}

// Which values of [-LIMIT, LIMIT] a BY-part lists: one look whatever the list's length.
template <int LIMIT>
class SignedSet {
 public:
  void add(int value) {
    if (value >= -LIMIT && value <= LIMIT) bits_.set(static_cast<std::size_t>(value + LIMIT));
  }
  void clear() { bits_.reset(); }
  bool has(int64_t value) const {
    return value >= -LIMIT && value <= LIMIT && bits_.test(static_cast<std::size_t>(value + LIMIT));
  }
  // Whether the `forward`-th of `length` days (1 the first) is listed, counted from the start or, as
  // negative values count, from the end (-1 the last).
  bool has_either(int64_t forward, int64_t length) const { return has(forward) || has(forward - length - 1); }
  // Whether some listed value counts at most `most` from either end.
  bool any_within(int most) const {
    for (int v = 1; v <= most && v <= LIMIT; ++v) {
      if (has(v) || has(-v)) return true;
    }
    return false;
  }
  bool any() const { return bits_.any(); }

 private:
  std::bitset<2 * LIMIT + 1> bits_;
};

// One day and where it lies in its month and year, for the BY-parts that pick days.
struct DayPlace {
  int64_t day = 0;
  CivilDate date{};
  int64_t month_first = 0;
  int64_t month_length = 0;
  int64_t year_first = 0;
  int64_t year_length = 0;

  static DayPlace of(int64_t day) {
    DayPlace place;
    place.day = day;
    place.date = civil_from_days(day);
    place.month_first = day - (place.date.day - 1);
    place.month_length = days_in_month(place.date.year, place.date.month);
    place.year_first = days_from_civil(place.date.year, 1, 1);
    place.year_length = days_in_year(place.date.year);
    return place;
  }

  // The next day, without working the calendar out again.
  void advance() {
    ++day;
    if (++date.day <= month_length) return;
    date.day = 1;
    month_first = day;
    if (++date.month > 12) {
      date.month = 1;
      ++date.year;
      year_first = day;
      year_length = days_in_year(date.year);
    }
    month_length = days_in_month(date.year, date.month);
  }
};

// The BY-parts that pick days (BYMONTH, BYWEEKNO, BYYEARDAY, BYMONTHDAY, BYDAY) held as tables, so that
// whether a day passes takes the same few steps however long the rule's lists are.
class DayParts {
 public:
  // `numbered`: whether BYDAY positions count (rules of monthly and yearly frequency); they count within
  // the month for monthly rules and yearly ones that name months, else within the year.
  DayParts(const icalrecurrencetype& rule, bool numbered) : monthly_(rule.freq == ICAL_MONTHLY_RECURRENCE) {
    for_each_entry(rule.by_month, [&](short value) {
      const int month = icalrecurrencetype_month_month(value);
      if (month >= 1 && month <= 12 && !icalrecurrencetype_month_is_leap(value)) months_[month] = true;
    });
    by_month_ = listed(rule.by_month);
    for_each_entry(rule.by_month_day, [&](short value) { month_days_.add(value); });
    by_month_day_ = listed(rule.by_month_day);
    for_each_entry(rule.by_year_day, [&](short value) { year_days_.add(value); });
    by_year_day_ = listed(rule.by_year_day);
    for_each_entry(rule.by_week_no, [&](short value) { week_numbers_.add(value); });
    by_week_no_ = listed(rule.by_week_no);
    for_each_entry(rule.by_day, [&](short value) {
      const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(value)) - 1;
      if (weekday < 0 || weekday > 6) return;
      const int position = numbered ? icalrecurrencetype_day_position(value) : 0;
      if (position == 0) {
        every_weekday_[static_cast<std::size_t>(weekday)] = true;
      } else {
        positions_[static_cast<std::size_t>(weekday)].add(position);
      }
    });
    by_day_ = listed(rule.by_day);
    const int week_start = rule.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : rule.week_start;
    week_start_ = static_cast<unsigned>(week_start - 1);
  }

  bool picks_days() const { return by_week_no_ || by_year_day_ || by_month_day_ || by_day_; }
  bool names_months() const { return by_month_; }
  bool names_month(unsigned month) const { return months_[month]; }

  // The day DTSTART gives a rule without any BY-part that picks days, as RFC 5545 reads it.
  void only_month(unsigned month) {
    if (!by_month_) months_[month] = by_month_ = true;
  }
  void only_month_day(unsigned day) {
    month_days_.clear();
    month_days_.add(static_cast<int>(day));
    by_month_day_ = true;
  }
  void only_weekday(unsigned weekday) {
    every_weekday_[weekday] = true;
    by_day_ = true;
  }

  // False when no day can ever pass: a part none of whose values a month or year has, or months and days
  // of the month or of the year that never meet (30 February, day 100 in February). Such a rule is known
  // to give nothing without a day looked at.
  bool possible() const {
    if (by_month_ && std::none_of(months_.begin(), months_.end(), [](bool named) { return named; })) return false;
    int64_t longest = 0;
    for (unsigned month = 1; month <= 12; ++month) {
      if (!by_month_ || months_[month]) longest = std::max<int64_t>(longest, days_in_month(2000, month));
    }
    if (by_month_day_ && !month_days_.any_within(static_cast<int>(longest))) return false;
    if (by_year_day_ && !year_days_meet_months()) return false;
    if (by_week_no_ && !week_numbers_.any_within(53)) return false;
    if (by_day_) {
      // A month holds a weekday at most five times, a year 53 times.
      const int most = month_scope() ? 5 : 53;
      bool any = false;
      for (std::size_t weekday = 0; weekday < 7 && !any; ++weekday) {
        any = every_weekday_[weekday] || positions_[weekday].any_within(most);
      }
      if (!any) return false;
    }
    return true;
  }

  // Whether `place`'s day passes every part. `week_years` keeps the first days of week 1 of the years
  // around the day's, for week numbers.
  struct WeekYears {
    int64_t year = INT64_MIN;
    std::array<int64_t, 4> first{};  // of year - 1 to year + 2
  };
  bool passes(const DayPlace& place, WeekYears& week_years) const {
    if (by_month_ && !months_[place.date.month]) return false;
    if (by_month_day_ && !month_days_.has_either(place.date.day, place.month_length)) return false;
    if (by_year_day_ && !year_days_.has_either(place.day - place.year_first + 1, place.year_length)) return false;
    if (by_week_no_ && !week_listed(place, week_years)) return false;
    if (by_day_ && !weekday_fits(place)) return false;
    return true;
  }
  bool passes(int64_t day) const {
    WeekYears week_years;
    return passes(DayPlace::of(day), week_years);
  }

 private:
  bool month_scope() const { return monthly_ || by_month_; }

  bool year_days_meet_months() const {
    // A day of the year lies in one month in common years and in one in leap years.
    for (int64_t year : {2001, 2000}) {
      const int64_t length = days_in_year(year);
      int64_t day = 1;
      for (unsigned month = 1; month <= 12; ++month) {
        const int64_t end = day + days_in_month(year, month);
        for (; day < end; ++day) {
          if ((!by_month_ || months_[month]) && year_days_.has_either(day, length)) return true;
        }
      }
    }
    return false;
  }

  // Whether a day's week, numbered in the year its week belongs to, is listed.
  bool week_listed(const DayPlace& place, WeekYears& years) const {
    if (years.year != place.date.year) {
      years.year = place.date.year;
      for (int64_t i = 0; i < 4; ++i) {
        years.first[static_cast<std::size_t>(i)] = first_day_of_week_one(place.date.year - 1 + i, week_start_);
      }
    }
    std::size_t index = 1;  // the week-numbering year among years.first
    if (place.day < years.first[1]) {
      index = 0;
    } else if (place.day >= years.first[2]) {
      index = 2;
    }
    const int64_t begins = years.first[index];
    const int64_t weeks = (years.first[index + 1] - begins) / 7;
    return week_numbers_.has_either((place.day - begins) / 7 + 1, weeks);
  }

  // A numbered weekday counts within the month for monthly rules and yearly ones that name months, else
  // within the year.
  bool weekday_fits(const DayPlace& place) const {
    const unsigned weekday = weekday_from_days(place.day);
    if (every_weekday_[weekday]) return true;
    const SignedSet<53>& positions = positions_[weekday];
    if (!positions.any()) return false;
    const int64_t first = month_scope() ? place.month_first : place.year_first;
    const int64_t length = month_scope() ? place.month_length : place.year_length;
    return positions.has((place.day - first) / 7 + 1) || positions.has(-((first + length - 1 - place.day) / 7 + 1));
  }

  bool monthly_;
  std::array<bool, 13> months_{};
  bool by_month_ = false, by_month_day_ = false, by_year_day_ = false, by_week_no_ = false, by_day_ = false;
  SignedSet<31> month_days_;
  SignedSet<366> year_days_;
  SignedSet<53> week_numbers_;
  std::array<bool, 7> every_weekday_{};      // by weekday, 0 for Sunday
  std::array<SignedSet<53>, 7> positions_;  // the numbered weekdays, by weekday
  unsigned week_start_ = 1;                  // 0 for Sunday
};

bool allowed_below_daily(const icalrecurrencetype& rule) {
  if (listed(rule.by_week_no) || listed(rule.by_set_pos)) return false;
  bool allowed = true;
  for_each_entry(rule.by_day, [&](short value) { allowed = allowed && icalrecurrencetype_day_position(value) == 0; });
  for_each_entry(rule.by_month, [&](short value) { allowed = allowed && !icalrecurrencetype_month_is_leap(value); });
  return allowed;
}

// The work of reading a rule's lists into tables and laying out its times of day, before any day is
// looked at: nothing for rules of a few entries, as real rules are.
uint64_t reading_cost(const icalrecurrencetype& rule) {
  const std::size_t lists = entries(rule.by_second) + entries(rule.by_minute) + entries(rule.by_hour) +
                            entries(rule.by_day) + entries(rule.by_month_day) + entries(rule.by_year_day) +
                            entries(rule.by_week_no) + entries(rule.by_month) + entries(rule.by_set_pos);
  // Checking the days of the year against the months looks at each day of a common and a leap year.
  const std::size_t year_days = listed(rule.by_year_day) ? 731 : 0;
  const std::size_t times = std::max<std::size_t>(1, entries(rule.by_hour)) *
                            std::max<std::size_t>(1, entries(rule.by_minute)) *
                            std::max<std::size_t>(1, entries(rule.by_second));
  return (lists + year_days + times) / 8;
}

// Takes the occurrences an expansion gives, in ascending order: those before `start` are not the rule's,
// those after `last` end it, COUNT ends it, and those from `from` on that may be shown are kept, up to
// `max_occurrences`.
class Taker {
 public:
  Taker(const icalrecurrencetype& rule, int64_t start, int64_t from, int64_t last, WorkBudget& budget,
        std::size_t max_occurrences, const ShownWalls& shown, std::vector<int64_t>& out)
      : count_(rule.count), start_(start), from_(from), last_(last), budget_(budget), room_(max_occurrences),
        shown_(shown), out_(out) {}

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
    if (at >= from_ && (!shown_ || shown_(at))) {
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
  const ShownWalls& shown_;
  std::vector<int64_t>& out_;
  Shortfall shortfall_ = Shortfall::NONE;
};

// A rule below daily, laid out as the hours, minutes and seconds of each day it may give.
class SubDaily {
 public:
  SubDaily(const icalrecurrencetype& rule, int64_t start)
      : rule_(rule),
        parts_(rule, false),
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

  bool possible() const { return parts_.possible(); }
  int64_t period() const { return period_; }
  int64_t anchor() const { return anchor_; }

  bool gives_on(int64_t day) const { return parts_.passes(day); }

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
    if (!parts_.passes(day)) return true;
    for (int hour : hours_) {
      int64_t hour_start = day * SECONDS_PER_DAY + int64_t{hour} * 3600;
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
    if (!parts_.passes(day)) return 0;
    int64_t n = 0;
    for (int hour : hours_) {
      int64_t hour_start = day * SECONDS_PER_DAY + int64_t{hour} * 3600;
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
    if (!parts_.passes(floor_div(at, SECONDS_PER_DAY))) return 0;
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
    int64_t days = period_ / std::gcd(period_, SECONDS_PER_DAY);
    if (listed(rule_.by_day)) days = days / std::gcd(days, int64_t{7}) * 7;
    return days;
  }

 private:
  const icalrecurrencetype& rule_;
  DayParts parts_;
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
  if (rule.period() >= SECONDS_PER_DAY) {
    // Fewer periods than days: count period by period, from the first on the rule's phase.
    int64_t at = first_day * SECONDS_PER_DAY + floor_mod(rule.anchor() - first_day * SECONDS_PER_DAY, rule.period());
    for (; at < end_day * SECONDS_PER_DAY && !taker.count_reached(); at += rule.period()) {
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
                           const ShownWalls& shown, std::vector<int64_t>& out) {
  if (!allowed_below_daily(rule)) return Shortfall::NONE;
  int64_t last = to;
  if (until) last = std::min(last, *until);
  if (last < from || last < start) return Shortfall::NONE;
  if (!budget.charge(reading_cost(rule))) return Shortfall::WORK;
  const SubDaily layout(rule, start);
  if (!layout.possible()) return Shortfall::NONE;
  Taker taker(rule, start, from, last, budget, max_occurrences, shown, out);
  const int64_t start_day = floor_div(start, SECONDS_PER_DAY);
  const int64_t from_day = floor_div(std::max(start, from), SECONDS_PER_DAY);
  const int64_t last_day = floor_div(last, SECONDS_PER_DAY);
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
    // Weeks are numbered from the first day of the week on or after day 0; libical numbers Sunday 1.
    const int week_start = rule.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : rule.week_start;
    week_base_ = floor_mod(int64_t{week_start} - 1 - weekday_from_days(0), 7);
  }

  int64_t of_day(int64_t day) const {
    switch (freq_) {
      case ICAL_WEEKLY_RECURRENCE: return floor_div(day - week_base_, 7);
      case ICAL_MONTHLY_RECURRENCE: {
        CivilDate date = civil_from_days(day);
        return date.year * 12 + date.month - 1;
      }
      case ICAL_YEARLY_RECURRENCE: return civil_from_days(day).year;
      default: return day;
    }
  }

  int64_t first_day(int64_t period) const {
    switch (freq_) {
      case ICAL_WEEKLY_RECURRENCE: return week_base_ + period * 7;
      case ICAL_MONTHLY_RECURRENCE:
        return days_from_civil(floor_div(period, 12),
                                        static_cast<unsigned>(floor_mod(period, 12)) + 1, 1);
      case ICAL_YEARLY_RECURRENCE: return days_from_civil(period, 1, 1);
      default: return period;
    }
  }

 private:
  icalrecurrencetype_frequency freq_;
  int64_t week_base_ = 0;
};

bool without_positions(const short* by_day) {
  bool without = true;
  for_each_entry(by_day, [&](short value) { without = without && icalrecurrencetype_day_position(value) == 0; });
  return without;
}

// Whether a day counted from the start (`forward`, 1 the first) and one counted from the end (`back`, 1
// the last) can be one day in a period of `shortest` or more days: then the period gives one occurrence
// where another gives two, and the count per period is not the same everywhere.
bool may_coincide(int forward, int back, int shortest) { return forward + back - 1 >= shortest; }

// Every weekday position within `most` of either end, none that can fall on another of its weekday: the
// furthest of each weekday from the start and from the end do not meet.
bool positions_within(const short* by_day, int most) {
  std::array<int, 8> forward{}, back{};  // by libical's weekday
  bool within = true;
  for_each_entry(by_day, [&](short value) {
    const int position = icalrecurrencetype_day_position(value);
    const auto weekday = static_cast<std::size_t>(icalrecurrencetype_day_day_of_week(value)) % 8;
    within = within && position != 0 && std::abs(position) <= most;
    int& furthest = position > 0 ? forward[weekday] : back[weekday];
    furthest = std::max(furthest, std::abs(position));
  });
  for (std::size_t weekday = 0; weekday < 8 && within; ++weekday) {
    within = forward[weekday] == 0 || back[weekday] == 0 || !may_coincide(forward[weekday], back[weekday], most);
  }
  return within;
}

// Every month day within `most` of either end, none that can fall on another.
bool month_days_within(const short* days, int most) {
  int forward = 0, back = 0;
  bool within = true;
  for_each_entry(days, [&](short day) {
    within = within && day != 0 && std::abs(day) <= most;
    int& furthest = day > 0 ? forward : back;
    furthest = std::max(furthest, std::abs(static_cast<int>(day)));
  });
  return within && (forward == 0 || back == 0 || !may_coincide(forward, back, most));
}

// The shortest day a month can have.
int shortest(int month) { return month == 2 ? 28 : static_cast<int>(days_in_month(2001, static_cast<unsigned>(month))); }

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

}  // namespace

// A rule of daily frequency or longer, expanded here rather than by libical: libical works through every
// period up to the next occurrence inside one call, at up to a millisecond a period for rules that rarely
// or never match (a yearly rule with week numbers, a monthly one whose BYSETPOS no month reaches), and it
// picks the wrong weeks for week numbers near the year's end and for WEEKLY with INTERVAL under some WKST.
// Here each period's days are looked at one by one, each in the same few steps whatever the rule's lists
// hold, so the work charged follows the days looked at.
class RulePattern {
 public:
  RulePattern(const icalrecurrencetype& rule, int64_t start, bool is_date)
      : periods_(rule),
        freq_(rule.freq),
        parts_(rule, rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE) {
    const icaltimetype first = wall_time_of(start, is_date);
    // Without any BY-part that picks days, the day comes from DTSTART, as RFC 5545 reads it.
    if (!parts_.picks_days()) {
      if (freq_ == ICAL_YEARLY_RECURRENCE) {
        parts_.only_month(static_cast<unsigned>(first.month));
        parts_.only_month_day(static_cast<unsigned>(first.day));
      } else if (freq_ == ICAL_MONTHLY_RECURRENCE) {
        parts_.only_month_day(static_cast<unsigned>(first.day));
      } else if (freq_ == ICAL_WEEKLY_RECURRENCE) {
        parts_.only_weekday(weekday_from_days(floor_div(start, SECONDS_PER_DAY)));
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
    // Positions from the start as indices, ascending; those from the end as they are, ascending.
    for (int position : values_of(rule.by_set_pos, INT_MIN, INT_MAX, {})) {
      if (position > 0) from_start_.push_back(position - 1);
      if (position < 0) from_end_.push_back(position);
    }
    by_set_pos_ = listed(rule.by_set_pos);
  }

  const Periods& periods() const { return periods_; }
  bool possible() const { return parts_.possible(); }

  // A period's occurrences: its days (ascending) each with every time of day, narrowed by BYSETPOS.
  struct PeriodSet {
    std::vector<int64_t> days;
    std::vector<int64_t> chosen;  // with BYSETPOS: the indices it keeps, ascending
    std::vector<int64_t> scratch;
    const std::vector<int64_t>* times = nullptr;
    bool by_set_pos = false;

    int64_t all() const { return static_cast<int64_t>(days.size() * times->size()); }
    int64_t size() const { return by_set_pos ? static_cast<int64_t>(chosen.size()) : all(); }
    int64_t at(int64_t i) const {
      const int64_t index = by_set_pos ? chosen[static_cast<std::size_t>(i)] : i;
      const auto per_day = static_cast<int64_t>(times->size());
      return days[static_cast<std::size_t>(index / per_day)] * SECONDS_PER_DAY +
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
    if (freq_ == ICAL_YEARLY_RECURRENCE && parts_.names_months()) {
      const int64_t year = period;
      uint64_t looked = 0;
      for (unsigned month = 1; month <= 12; ++month) {
        if (parts_.names_month(month)) looked += days_in_month(year, month);
      }
      if (!budget.charge(1 + looked / 8)) return false;
      for (unsigned month = 1; month <= 12; ++month) {
        if (!parts_.names_month(month)) continue;
        const int64_t month_first = days_from_civil(year, month, 1);
        add_days(month_first, month_first + days_in_month(year, month), set.days);
      }
    } else {
      if (!budget.charge(1 + static_cast<uint64_t>(end - first) / 8)) return false;
      add_days(first, end, set.days);
    }
    if (by_set_pos_) {
      // Both lists are ascending, and so are the indices they give: merged in one pass.
      const int64_t n = set.all();
      if (!budget.charge((from_start_.size() + from_end_.size()) / 8)) return false;
      set.scratch.clear();
      for (int64_t position : from_end_) {
        if (n + position >= 0) set.scratch.push_back(n + position);
      }
      std::size_t i = 0, j = 0;
      while (i < from_start_.size() || j < set.scratch.size()) {
        int64_t next;
        if (j == set.scratch.size() || (i < from_start_.size() && from_start_[i] <= set.scratch[j])) {
          next = from_start_[i++];
        } else {
          next = set.scratch[j++];
        }
        if (next >= n) break;
        if (set.chosen.empty() || set.chosen.back() != next) set.chosen.push_back(next);
      }
      if (!budget.charge(set.chosen.size())) return false;
    }
    return true;
  }

 private:
  // Adds the days of [first, end) that every BY-part of the day lets through.
  void add_days(int64_t first, int64_t end, std::vector<int64_t>& days) const {
    DayPlace place = DayPlace::of(first);
    DayParts::WeekYears week_years;
    for (; place.day < end; place.advance()) {
      if (parts_.passes(place, week_years)) days.push_back(place.day);
    }
  }

  Periods periods_;
  icalrecurrencetype_frequency freq_;
  DayParts parts_;
  bool by_set_pos_ = false;
  std::vector<int64_t> from_start_, from_end_;  // BYSETPOS
  std::vector<int64_t> times_;  // seconds into the day, ascending
};

namespace {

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
std::optional<Skipped> skip_counted(const icalrecurrencetype& rule, const RulePattern& pattern, const icaltimetype& first,
                                    int64_t start, int64_t from, std::optional<int64_t> until, WorkBudget& budget) {
  const Periods& periods = pattern.periods();
  const int64_t interval = std::max<int64_t>(1, rule.interval);
  const int64_t first_period = periods.of_day(floor_div(start, SECONDS_PER_DAY));
  const int64_t window_period = periods.of_day(floor_div(from, SECONDS_PER_DAY));
  // Periods the rule reaches that lie whole between its first and the window's.
  const int64_t between = floor_div(window_period - first_period - 1, interval);
  Skipped skipped;
  skipped.period = first_period;
  if (between < 1) return skipped;
  RulePattern::PeriodSet set;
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
    if (until && *until < periods.first_day(period) * SECONDS_PER_DAY) break;
    if (!pattern.period_set(period, budget, set)) return std::nullopt;
    given += set.size();
    empty = set.size() == 0 ? empty + 1 : 0;
    if (empty >= repeating_periods(rule.freq)) break;
  }
  skipped.ended = given >= rule.count || period < end_period ||
                  (until && *until < periods.first_day(end_period) * SECONDS_PER_DAY);
  skipped.period = end_period;
  skipped.given = given;
  return skipped;
}

Shortfall expand_periods(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                         std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                         const ShownWalls& shown, std::vector<int64_t>& out) {
  int64_t last = std::min(to, until.value_or(INT64_MAX));
  if (last < from || last < start) return Shortfall::NONE;
  if (!budget.charge(reading_cost(rule))) return Shortfall::WORK;
  const RulePattern pattern(rule, start, is_date);
  if (!pattern.possible()) return Shortfall::NONE;
  const Periods& periods = pattern.periods();
  const int64_t interval = std::max<int64_t>(1, rule.interval);
  const int64_t first_period = periods.of_day(floor_div(start, SECONDS_PER_DAY));
  Taker taker(rule, start, from, last, budget, max_occurrences, shown, out);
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
    const int64_t window_period = periods.of_day(floor_div(from, SECONDS_PER_DAY));
    period = first_period + std::max<int64_t>(0, (window_period - first_period + interval - 1) / interval) * interval;
  }
  const int64_t last_day = std::min(floor_div(last, SECONDS_PER_DAY), LAST_DAY);
  RulePattern::PeriodSet set;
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


uint64_t rule_parsing_cost(std::string_view text) {
  // A list of n entries takes some 3 n^2 nanoseconds; a unit covers 100 n^2 of them. libical reads no
  // more entries than its rule holds (ICAL_BY_DAY_SIZE) and refuses a longer list after a quick pass
  // over its text (some 30 ns an entry): only the entries it reads cost their square.
  constexpr uint64_t SQUARED_ENTRIES_PER_UNIT = 100;
  constexpr uint64_t ENTRIES_SCANNED_PER_UNIT = 10;
  constexpr uint64_t ENTRIES_READ = ICAL_BY_DAY_SIZE;
  constexpr std::string_view PART = "BYDAY=";
  uint64_t cost = 0;
  for (std::size_t at = 0; at + PART.size() <= text.size(); ++at) {
    if ((text[at] != 'B' && text[at] != 'b') || !ascii_equal_ignoring_case(text.substr(at, PART.size()), PART)) {
      continue;
    }
    at += PART.size();
    uint64_t entries = 1;
    for (; at < text.size() && text[at] != ';' && text[at] != '\r' && text[at] != '\n'; ++at) {
      if (text[at] == ',') ++entries;
    }
    const uint64_t read = std::min(entries, ENTRIES_READ);
    cost += read * read / SQUARED_ENTRIES_PER_UNIT + entries / ENTRIES_SCANNED_PER_UNIT;
  }
  return cost;
}

bool is_sub_daily(const icalrecurrencetype& rule) {
  return rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_SECONDLY_RECURRENCE;
}

Shortfall expand_rule(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                      std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                      const ShownWalls& shown, std::vector<int64_t>& out) {
  if (rule.freq == ICAL_NO_RECURRENCE) return Shortfall::NONE;
  if (is_sub_daily(rule)) return expand_sub_daily(rule, start, from, to, until, budget, max_occurrences, shown, out);
  return expand_periods(rule, start, is_date, from, to, until, budget, max_occurrences, shown, out);
}

Shortfall expand_rule(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                      std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                      std::vector<int64_t>& out) {
  return expand_rule(rule, start, is_date, from, to, until, budget, max_occurrences, ShownWalls(), out);
}

YearlyPattern::YearlyPattern(const icalrecurrencetype& rule, int64_t start_wall)
    : pattern_(std::make_unique<RulePattern>(rule, start_wall, false)) {}
YearlyPattern::~YearlyPattern() = default;
YearlyPattern::YearlyPattern(YearlyPattern&&) noexcept = default;
YearlyPattern& YearlyPattern::operator=(YearlyPattern&&) noexcept = default;

std::vector<int64_t> YearlyPattern::walls_in(int64_t year) const {
  std::vector<int64_t> walls;
  if (!pattern_->possible()) return walls;
  // The days of one year: a year's worth of work at most, which the zone's reader charges by the year.
  WorkBudget unbounded(UINT64_MAX);
  RulePattern::PeriodSet set;
  pattern_->period_set(year, unbounded, set);
  walls.reserve(static_cast<std::size_t>(set.size()));
  for (int64_t i = 0; i < set.size(); ++i) walls.push_back(set.at(i));
  return walls;
}

}  // namespace pellora::platform::eventkit
