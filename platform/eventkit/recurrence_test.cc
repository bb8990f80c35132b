#include "platform/eventkit/recurrence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/civil_date.h"
#include "platform/eventkit/time_zones.h"

namespace pellora::platform::eventkit {
namespace {

int64_t wall(const char* text) { return wall_seconds_of(icaltime_from_string(text)); }

constexpr int64_t DAY = 86400;

// A BY-list's values in order, or the one value DTSTART gives when the list is empty.
std::vector<int> values(const short* list, int written) {
  std::vector<int> out;
  for (std::size_t i = 0; list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(list[i]);
  if (out.empty()) out.push_back(written);
  std::sort(out.begin(), out.end());
  return out;
}

template <typename Test>
bool any_of_list(const short* list, Test test) {
  for (std::size_t i = 0; list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (test(list[i])) return true;
  }
  return false;
}

icaltimetype date_of(int64_t day) { return wall_time_of(day * DAY, true); }
// 1 for Sunday to 7 for Saturday, as libical counts.
int weekday(int64_t day) { return icaltime_day_of_week(date_of(day)); }
int64_t first_of(int year, int month) {
  icaltimetype t = icaltime_null_time();
  t.year = year;
  t.month = month;
  t.day = 1;
  t.is_date = 1;
  return wall_seconds_of(t) / DAY;
}

// The first day of week 1 of a year: the day of the week WKST on or before 4 January.
int64_t week_one(int year, int week_start) {
  int64_t day = first_of(year, 1) + 3;
  while (weekday(day) != week_start) --day;
  return day;
}

// Which of its days' positions a day has in [first, end) among the days of its weekday: from the start
// (1, 2, ...) and from the end (-1, -2, ...).
std::pair<int, int> positions(int64_t day, int64_t first, int64_t end) {
  int forward = 0, back = 0;
  for (int64_t d = first; d < end; ++d) {
    if (weekday(d) != weekday(day)) continue;
    if (d <= day) ++forward;
    if (d >= day) --back;
  }
  return {forward, back};
}

// The plain expansion, written from RFC 5545's words without any of the store's shortcuts: every day from
// DTSTART on is tried against each part of the rule, the days of each period the rule reaches are
// collected, each with every time of day, and BYSETPOS picks from the period's list.
std::vector<int64_t> plain_expansion(const icalrecurrencetype& rule, const char* start_text, int64_t from,
                                     int64_t to) {
  const icaltimetype start = icaltime_from_string(start_text);
  const int64_t start_wall = wall_seconds_of(start), start_day = start_wall / DAY - (start_wall % DAY < 0);
  const int interval = rule.interval > 1 ? rule.interval : 1;
  const int week_start = rule.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : rule.week_start;
  const bool day_parts = listed(rule.by_week_no) || listed(rule.by_year_day) || listed(rule.by_month_day) ||
                         listed(rule.by_day);
  auto period_of = [&](int64_t day) -> int64_t {
    const icaltimetype date = date_of(day);
    switch (rule.freq) {
      case ICAL_YEARLY_RECURRENCE: return date.year;
      case ICAL_MONTHLY_RECURRENCE: return int64_t{date.year} * 12 + date.month - 1;
      case ICAL_WEEKLY_RECURRENCE: {
        int64_t first = day;
        while (weekday(first) != week_start) --first;
        return pellora::floor_div(first, 7);
      }
      default: return day;
    }
  };
  auto gives = [&](int64_t day) {
    const icaltimetype date = date_of(day);
    const int month_length = icaltime_days_in_month(date.month, date.year);
    const int year_length = icaltime_days_in_year(date.year);
    if (listed(rule.by_month) &&
        !any_of_list(rule.by_month, [&](short m) { return m == date.month; })) {
      return false;
    }
    if (listed(rule.by_month_day) && !any_of_list(rule.by_month_day, [&](short d) {
          return d == date.day || month_length + d + 1 == date.day;
        })) {
      return false;
    }
    const int year_day = icaltime_day_of_year(date);
    if (listed(rule.by_year_day) &&
        !any_of_list(rule.by_year_day, [&](short d) { return d == year_day || year_length + d + 1 == year_day; })) {
      return false;
    }
    if (listed(rule.by_week_no)) {
      int week_year = date.year + 1;
      while (day < week_one(week_year, week_start)) --week_year;
      const int64_t first = week_one(week_year, week_start);
      const int number = static_cast<int>((day - first) / 7) + 1;
      const int weeks = static_cast<int>((week_one(week_year + 1, week_start) - first) / 7);
      if (!any_of_list(rule.by_week_no, [&](short w) { return w == number || weeks + w + 1 == number; })) {
        return false;
      }
    }
    if (listed(rule.by_day)) {
      const bool in_month = rule.freq == ICAL_MONTHLY_RECURRENCE || listed(rule.by_month);
      const int64_t first = in_month ? first_of(date.year, date.month) : first_of(date.year, 1);
      const int64_t end = in_month ? first + month_length : first + year_length;
      // Plain names, not a structured binding: clang 14 cannot capture one in a lambda.
      const auto counted = positions(day, first, end);
      const int forward = counted.first, back = counted.second;
      const bool numbered = rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE;
      if (!any_of_list(rule.by_day, [&](short d) {
            const int position = numbered ? icalrecurrencetype_day_position(d) : 0;
            return static_cast<int>(icalrecurrencetype_day_day_of_week(d)) == weekday(day) &&
                   (position == 0 || position == forward || position == back);
          })) {
        return false;
      }
    }
    if (!day_parts) {
      if (rule.freq == ICAL_YEARLY_RECURRENCE) {
        return (listed(rule.by_month) || date.month == start.month) && date.day == start.day;
      }
      if (rule.freq == ICAL_MONTHLY_RECURRENCE) return date.day == start.day;
      if (rule.freq == ICAL_WEEKLY_RECURRENCE) return weekday(day) == weekday(start_day);
    }
    return true;
  };
  std::vector<int64_t> times;
  for (int h : values(rule.by_hour, start.hour)) {
    for (int m : values(rule.by_minute, start.minute)) {
      for (int sec : values(rule.by_second, start.second)) times.push_back(h * 3600 + m * 60 + sec);
    }
  }
  if (start.is_date) times = {0};
  const int64_t until = icaltime_is_null_time(rule.until) ? INT64_MAX : wall_seconds_of(rule.until);
  std::vector<int64_t> out;
  int given = 0;
  const int64_t first_period = period_of(start_day);
  std::vector<int64_t> set;
  auto flush = [&]() {
    std::vector<int64_t> chosen;
    if (listed(rule.by_set_pos)) {
      const int n = static_cast<int>(set.size());
      for (int i = 0; i < n; ++i) {
        if (any_of_list(rule.by_set_pos, [&](short p) { return p == i + 1 || n + p == i; })) chosen.push_back(set[i]);
      }
    } else {
      chosen = set;
    }
    set.clear();
    for (int64_t at : chosen) {
      if (at < start_wall || at > until || at > to) continue;
      if (rule.count > 0 && ++given > rule.count) continue;
      if (at >= from) out.push_back(at);
    }
  };
  int64_t current = first_period;
  const int64_t last_day = to / DAY + 1;
  // BYSETPOS counts in the whole period, also the days of the first before DTSTART.
  for (int64_t day = start_day - 400; day <= last_day + 400; ++day) {
    const int64_t period = period_of(day);
    if (period < first_period) continue;
    if (period != current) {
      flush();
      current = period;
      if (day > last_day) break;
    }
    if ((period - first_period) % interval != 0 || !gives(day)) continue;
    for (int64_t time : times) set.push_back(day * DAY + time);
  }
  return out;
}

// Below daily, written the same plain way: every period from DTSTART's own hour, minute or second that the
// rule reaches is tried against the parts that limit it, and gives its start with the finer parts that
// expand it (the minutes and seconds of an hourly rule, the seconds of a minutely one; DTSTART's own where
// none are listed).
std::vector<int64_t> plain_sub_daily(const icalrecurrencetype& rule, const char* start_text, int64_t from,
                                     int64_t to) {
  const icaltimetype start = icaltime_from_string(start_text);
  const int64_t start_wall = wall_seconds_of(start);
  const int64_t unit =
      rule.freq == ICAL_HOURLY_RECURRENCE ? 3600 : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 1;
  const int64_t step = unit * (rule.interval > 1 ? rule.interval : 1);
  const int64_t until = icaltime_is_null_time(rule.until) ? INT64_MAX : wall_seconds_of(rule.until);
  auto allows = [](const short* list, int value) {
    return !listed(list) || any_of_list(list, [&](short v) { return v == value; });
  };
  const std::vector<int> minutes = values(rule.by_minute, start.minute);
  const std::vector<int> seconds = values(rule.by_second, start.second);
  std::vector<int64_t> out;
  int given = 0;
  for (int64_t period = start_wall - start_wall % unit; period <= to; period += step) {
    // The period's date and time, worked out by libical rather than by the store's own conversions.
    const icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(period), 0, icaltimezone_get_utc_timezone());
    const int month_length = icaltime_days_in_month(t.month, t.year);
    const int year_length = icaltime_days_in_year(t.year);
    const int year_day = icaltime_day_of_year(t);
    if (!allows(rule.by_month, t.month) || !allows(rule.by_hour, t.hour)) continue;
    if (listed(rule.by_month_day) &&
        !any_of_list(rule.by_month_day, [&](short d) { return d == t.day || month_length + d + 1 == t.day; })) {
      continue;
    }
    if (listed(rule.by_year_day) &&
        !any_of_list(rule.by_year_day, [&](short d) { return d == year_day || year_length + d + 1 == year_day; })) {
      continue;
    }
    if (listed(rule.by_day) && !any_of_list(rule.by_day, [&](short d) {
          return static_cast<int>(icalrecurrencetype_day_day_of_week(d)) == icaltime_day_of_week(t);
        })) {
      continue;
    }
    std::vector<int64_t> set;
    if (unit == 3600) {
      for (int m : minutes) {
        for (int sec : seconds) set.push_back(period + m * 60 + sec);
      }
    } else if (unit == 60) {
      if (!allows(rule.by_minute, t.minute)) continue;
      for (int sec : seconds) set.push_back(period + sec);
    } else if (allows(rule.by_minute, t.minute) && allows(rule.by_second, t.second)) {
      set.push_back(period);
    }
    for (int64_t at : set) {
      if (at < start_wall || at > until || at > to) continue;
      if (rule.count > 0 && ++given > rule.count) continue;
      if (at >= from) out.push_back(at);
    }
  }
  return out;
}

std::vector<int64_t> plain(const icalrecurrencetype& rule, const char* start, int64_t from, int64_t to) {
  return is_sub_daily(rule) ? plain_sub_daily(rule, start, from, to) : plain_expansion(rule, start, from, to);
}

struct RuleCase {
  const char* start;
  const char* rule;
  const char* from;  // the window, [from, to]
  const char* to;
  // Whether every run of periods gives as many occurrences, so that the years before the window are
  // skipped in runs; otherwise they are stepped period by period (or, for rules of daily frequency and
  // longer, occurrence by occurrence).
  bool in_runs = true;
};

// Rules of every frequency far from their start, each as written, with a COUNT that reaches past the
// window and with a COUNT that ends in its middle: the window's occurrences must be those of the plain
// expansion, and finding them must cost work in proportion to the window, not to the years before it.
TEST(RecurrenceTest, CountedRulesReachTheWindowAsThePlainExpansionDoes) {
  const RuleCase cases[] = {
      {"20190304T090000", "FREQ=DAILY", "20260302T000000", "20260309T000000"},
      {"20190304T090000", "FREQ=DAILY;INTERVAL=3", "20260302T000000", "20260309T000000"},
      {"20190304T090000", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", "20260302T000000", "20260309T000000"},
      {"20190305T090000", "FREQ=DAILY;INTERVAL=2;BYDAY=MO,WE,FR", "20260302T000000", "20260316T000000"},
      {"20190304T090000", "FREQ=DAILY;BYHOUR=9,15;BYMINUTE=0,30", "20260302T000000", "20260305T000000"},
      {"20190304T090000", "FREQ=DAILY;BYMONTH=3,4", "20260302T000000", "20260309T000000", false},
      {"20190304T090000", "FREQ=DAILY;UNTIL=20260305T090000", "20260302T000000", "20260309T000000"},
      {"20190306T100000", "FREQ=WEEKLY", "20260302T000000", "20260316T000000"},
      {"20190306T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", "20260302T000000", "20260330T000000"},
      {"20190303T100000", "FREQ=WEEKLY;INTERVAL=3;BYDAY=SU,TU;WKST=SU", "20260301T000000", "20260405T000000"},
      {"20190310T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA,SU", "20260301T000000", "20260405T000000"},
      {"20190310T100000", "FREQ=WEEKLY;BYDAY=MO;BYMONTH=1,3", "20260301T000000", "20260405T000000", false},
      {"20190115T080000", "FREQ=MONTHLY", "20260101T000000", "20260601T000000"},
      {"20190115T080000", "FREQ=MONTHLY;BYMONTHDAY=1,15,-3", "20260101T000000", "20260401T000000"},
      {"20190108T080000", "FREQ=MONTHLY;BYDAY=2TU,-1FR", "20260101T000000", "20260401T000000"},
      // Days from either end that some months make one day.
      {"20190101T080000", "FREQ=MONTHLY;BYMONTHDAY=1,-28", "20260101T000000", "20260401T000000", false},
      {"20190107T080000", "FREQ=MONTHLY;BYDAY=1MO,-4MO", "20260101T000000", "20260401T000000", false},
      {"20190107T080000", "FREQ=MONTHLY;INTERVAL=2;BYDAY=1MO", "20260101T000000", "20260701T000000"},
      {"20190131T080000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "20260101T000000", "20260501T000000", false},
      {"20190131T080000", "FREQ=MONTHLY", "20260101T000000", "20260601T000000", false},
      {"20190131T080000", "FREQ=MONTHLY;BYDAY=WE", "20260101T000000", "20260301T000000", false},
      {"20190131T080000", "FREQ=MONTHLY;BYMONTHDAY=31;BYHOUR=8,12,16;BYMINUTE=0,20,40", "20260101T000000",
       "20260601T000000", false},
      {"20160229T120000", "FREQ=YEARLY;BYHOUR=6,18", "20240101T000000", "20300101T000000", false},
      {"20190304T090000", "FREQ=DAILY;BYMONTH=3;BYHOUR=9,10,11,12", "20260302T000000", "20260309T000000", false},
      {"20190512T120000", "FREQ=YEARLY", "20260101T000000", "20280101T000000"},
      {"20190331T010000", "FREQ=YEARLY;BYMONTH=3,10;BYDAY=-1SU", "20260101T000000", "20280101T000000"},
      {"20190601T120000", "FREQ=YEARLY;INTERVAL=2;BYMONTH=6;BYMONTHDAY=1,15", "20250101T000000", "20290101T000000"},
      {"20160229T120000", "FREQ=YEARLY", "20240101T000000", "20300101T000000", false},
      {"20190101T120000", "FREQ=YEARLY;BYDAY=20MO", "20260101T000000", "20280101T000000", false},
      {"20190304", "FREQ=DAILY", "20260302", "20260309"},
      {"20190304", "FREQ=WEEKLY;BYDAY=MO,FR", "20260302", "20260316"},
      {"20100101T001500", "FREQ=HOURLY", "20260302T000000", "20260309T000000"},
      {"20190101T001500", "FREQ=HOURLY;INTERVAL=5", "20260302T000000", "20260304T000000"},
      {"20190101T000000", "FREQ=HOURLY;BYDAY=MO,TU;BYMINUTE=0,30", "20260302T000000", "20260305T000000"},
      {"20190101T000000", "FREQ=HOURLY;INTERVAL=7;BYMONTH=3", "20260302T000000", "20260305T000000", false},
      {"20190101T000000", "FREQ=HOURLY;INTERVAL=30", "20260302T000000", "20260312T000000", false},
      {"20190101T001500", "FREQ=HOURLY;INTERVAL=5;UNTIL=20260303T000000", "20260302T000000", "20260304T000000"},
      {"20250101T000000", "FREQ=MINUTELY;INTERVAL=7;BYHOUR=9", "20260302T000000", "20260304T000000"},
      {"20190101T000300", "FREQ=MINUTELY;INTERVAL=1441", "20260302T000000", "20260312T000000", false},
      {"20260101T000000", "FREQ=SECONDLY;INTERVAL=7;BYHOUR=12;BYMINUTE=0", "20260302T000000", "20260303T000000"},
      {"20190101T001500", "FREQ=HOURLY;INTERVAL=3;BYMINUTE=10,40;BYSECOND=5,50", "20260302T000000",
       "20260303T000000"},
      {"20190101T001500", "FREQ=HOURLY;BYMONTHDAY=1,-1;BYHOUR=8,20", "20260201T000000", "20260303T000000", false},
      {"20250101T000007", "FREQ=MINUTELY;INTERVAL=13;BYSECOND=0,30;BYDAY=SA,SU", "20260228T000000",
       "20260302T000000", false},
      {"20260101T000000", "FREQ=SECONDLY;INTERVAL=11;BYYEARDAY=60,-300;BYHOUR=9;BYMINUTE=0,1", "20260301T000000",
       "20260302T000000", false},
      // Lists as long as libical reads them, in every part that picks days.
      {"20190107T080000",
       "FREQ=MONTHLY;BYDAY=1MO,2MO,3MO,4MO,5MO,-1MO,-2MO,-3MO,-4MO,-5MO,1TU,-1TU,2WE,-2WE,3TH,-3TH,4FR,-4FR,5SA,-5SA,"
       "1SU,-1SU,6MO,-6MO,9TU,53WE;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,"
       "26,27,28,29,30,31;BYSETPOS=1,2,3,-1,-2,-3,40,-40",
       "20260101T000000", "20260401T000000", false},
      {"20100104T090000",
       "FREQ=YEARLY;BYWEEKNO=1,2,3,4,5,6,7,8,9,10,20,30,40,50,51,52,53,-1,-2,-3,-53;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,"
       "11,12,13,14,15,50,100,150,200,250,300,350,360,365,366,-1,-2,-3,-366,-365,-100;BYDAY=MO,TU,WE,TH,FR,SA,SU,"
       "1MO,-1MO,20TU,-20WE,53TH;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12",
       "20251201T000000", "20270201T000000", false},
      // Week numbers near the turn of the year, where a week belongs to the year that holds its Thursday
      // (or the fourth day after WKST).
      {"20100104T090000", "FREQ=YEARLY;BYWEEKNO=1,2,3;BYDAY=MO", "20251201T000000", "20270201T000000", false},
      {"20100104T090000", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO,TU,WE,TH,FR,SA,SU", "20241201T000000", "20280201T000000",
       false},
      {"20100104T090000", "FREQ=YEARLY;BYWEEKNO=52,53;BYDAY=MO,SU", "20241201T000000", "20280201T000000", false},
      {"20100104T090000", "FREQ=YEARLY;BYWEEKNO=-1,-2;BYDAY=TH", "20241201T000000", "20280201T000000", false},
      {"20100103T090000", "FREQ=YEARLY;BYWEEKNO=1,53;BYDAY=SU,SA;WKST=SU", "20241201T000000", "20280201T000000",
       false},
      {"20100104T090000", "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=1,2,53", "20241201T000000", "20290201T000000", false},
      {"20100104T090000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO,FR;BYHOUR=9,17", "20250101T000000", "20280101T000000",
       false},
      // Every second week under each first day of the week.
      {"20250409T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE,SU;WKST=SA", "20260301T000000", "20260501T000000"},
      {"20250409T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE,SU;WKST=TH", "20260301T000000", "20260501T000000"},
      {"20250409T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE,SU;WKST=FR", "20260301T000000", "20260501T000000"},
      {"20250409T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE,SU;WKST=TU", "20260301T000000", "20260501T000000"},
      {"20250409T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE,SU;WKST=MO", "20260301T000000", "20260501T000000"},
      {"20250409T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE,SU;WKST=SU", "20260301T000000", "20260501T000000"},
      {"20250409T100000", "FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,WE,SA;WKST=WE", "20260301T000000", "20260501T000000"},
      {"20250412T100000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA,TU;WKST=SU;BYSETPOS=1", "20260301T000000",
       "20260501T000000", false},
  };
  for (const RuleCase& c : cases) {
    const int64_t from = wall(c.from), to = wall(c.to);
    const icalrecurrencetype written = icalrecurrencetype_from_string(c.rule);
    // Every occurrence up to the window's end, once: a COUNT keeps the first so many of them.
    const std::vector<int64_t> all = plain(written, c.start, wall(c.start), to);
    const int before = static_cast<int>(std::lower_bound(all.begin(), all.end(), from) - all.begin());
    const int in_window = static_cast<int>(all.size()) - before;
    ASSERT_GT(in_window, 1) << c.rule;
    for (int count : {0, 1000000000, before + in_window / 2, before}) {
      SCOPED_TRACE(std::string(c.start) + " " + c.rule + " COUNT=" + std::to_string(count));
      icalrecurrencetype rule = written;
      rule.count = count;
      WorkBudget budget(100000000);
      std::vector<int64_t> got;
      std::optional<int64_t> until;
      if (!icaltime_is_null_time(rule.until)) until = wall_seconds_of(rule.until);
      Shortfall shortfall = expand_rule(rule, wall(c.start), icaltime_from_string(c.start).is_date != 0, from, to,
                                        until, budget, 100000, got);
      EXPECT_EQ(shortfall, Shortfall::NONE);
      const int end = count == 0 ? static_cast<int>(all.size()) : std::min(count, static_cast<int>(all.size()));
      EXPECT_EQ(got, std::vector<int64_t>(all.begin() + before, all.begin() + std::max(before, end)));
      // Before the window whole runs of periods are counted at once: the work follows the window.
      if (c.in_runs) {
        EXPECT_LT(budget.used(), 1000u);
      }
    }
  }
}

std::vector<int64_t> expanded(const char* rule_text, const char* start, const char* from, const char* to) {
  const icalrecurrencetype rule = icalrecurrencetype_from_string(rule_text);
  WorkBudget budget(UINT64_MAX);
  std::vector<int64_t> out;
  expand_rule(rule, wall(start), false, wall(from), wall(to), std::nullopt, budget, 100000, out);
  return out;
}

std::vector<int64_t> walls(std::initializer_list<const char*> texts) {
  std::vector<int64_t> out;
  for (const char* text : texts) out.push_back(wall(text));
  return out;
}

// The cases as people report them, with the dates a calendar shows.
TEST(RecurrenceTest, WeekNumbersAndWeeksApartGiveTheDaysACalendarShows) {
  const char* weeks = "FREQ=YEARLY;BYWEEKNO=1,2,3;BYDAY=MO";
  // The Monday of week 3 of 2026 is 12 January; week 1 of 2026 starts on 29 December 2025.
  EXPECT_EQ(expanded(weeks, "20100104T090000", "20260112T000000", "20260119T000000"), walls({"20260112T090000"}));
  EXPECT_EQ(expanded(weeks, "20100104T090000", "20260101T000000", "20261231T235959"),
            walls({"20260105T090000", "20260112T090000"}));
  EXPECT_EQ(expanded(weeks, "20100104T090000", "20251201T000000", "20251231T235959"), walls({"20251229T090000"}));
  const char* fortnightly = "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE,SU;WKST=";
  for (const char* week_start : {"SA", "TH", "SU"}) {
    SCOPED_TRACE(week_start);
    EXPECT_EQ(expanded((std::string(fortnightly) + week_start).c_str(), "20250409T100000", "20250409T000000",
                       "20250424T000000"),
              walls({"20250409T100000", "20250420T100000", "20250423T100000"}));
  }
  EXPECT_EQ(expanded((std::string(fortnightly) + "MO").c_str(), "20250409T100000", "20250409T000000",
                     "20250428T000000"),
            walls({"20250409T100000", "20250413T100000", "20250423T100000", "20250427T100000"}));
}

// Rules that never give a day give nothing, counted or not, however far their start, at a bounded cost:
// those that never give one again (week numbers 1 to 5 are never in summer, no month has 40 days) a
// cycle of the calendar's 400 years looked at once at most; those whose lists name only what no month or
// year holds (a sixth Monday of a month, 30 February, the first days of the year in February) their lists
// read, an eighth of a unit an entry, and no day looked at.
TEST(RecurrenceTest, RulesThatNeverMatchCostLittle) {
  // As many as libical reads (384), none a month holds.
  std::string sixth_weekdays;
  int listed_days = 0;
  for (int position = 6; position <= 53 && listed_days < 384; ++position) {
    for (const char* day : {"MO", "TU", "WE", "TH", "FR", "SA", "SU"}) {
      for (const char* sign : {"", "-"}) {
        if (listed_days == 384) break;
        ++listed_days;
        sixth_weekdays += (sixth_weekdays.empty() ? "" : ",") + std::string(sign) + std::to_string(position) + day;
      }
    }
  }
  const struct {
    std::string rule;
    uint64_t most_work;
  } cases[] = {
      {"FREQ=YEARLY;BYWEEKNO=1,2,3,4,5;BYMONTH=6,7,8;BYDAY=MO,TU,WE,TH,FR,SA,SU", 200000},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=40", 200000},
      {"FREQ=MONTHLY;BYDAY=5MO;BYMONTHDAY=1", 200000},
      {"FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYDAY=" + sixth_weekdays, 100},
      {"FREQ=MONTHLY;BYDAY=" + sixth_weekdays, 100},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30,31,-30,-31", 100},
      {"FREQ=DAILY;BYMONTH=2,4;BYYEARDAY=1,2,3,-1,-2,-3", 100},
      {"FREQ=HOURLY;BYMONTH=4;BYMONTHDAY=31", 100},
  };
  for (const auto& c : cases) {
    for (int count : {0, 10}) {
      SCOPED_TRACE(c.rule.substr(0, 80) + " COUNT=" + std::to_string(count));
      icalrecurrencetype rule = icalrecurrencetype_from_string(c.rule.c_str());
      ASSERT_NE(rule.freq, ICAL_NO_RECURRENCE);
      rule.count = count;
      WorkBudget budget(UINT64_MAX);
      std::vector<int64_t> out;
      EXPECT_EQ(expand_rule(rule, wall("00010104T090000"), false, wall("20260101T000000"), wall("20270101T000000"),
                            std::nullopt, budget, 100000, out),
                Shortfall::NONE);
      EXPECT_TRUE(out.empty());
      EXPECT_LE(budget.used(), c.most_work);
    }
  }
  // libical's own reading of a long BYDAY list takes time with the list's square, and is charged so.
  EXPECT_GE(rule_parsing_cost(cases[3].rule), 1000u);
  EXPECT_EQ(rule_parsing_cost("FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=10"), 0u);
  // A list longer than libical reads is refused after one pass: its length, not its square, is charged.
  std::string longest = "FREQ=WEEKLY;BYDAY=MO";
  for (int i = 1; i < 12'000; ++i) longest += ",MO";
  EXPECT_EQ(icalrecurrencetype_from_string(longest.c_str()).freq, ICAL_NO_RECURRENCE);
  EXPECT_LT(rule_parsing_cost(longest), 10'000u);
}

// Only occurrences the listing may show count towards the limit on their number: a rule repeating every
// second from long before the window still gives every one in it, and says it fell short only when more
// than the limit lie among those shown.
TEST(RecurrenceTest, OnlyShownOccurrencesCountTowardsTheLimit) {
  const icalrecurrencetype rule = icalrecurrencetype_from_string("FREQ=SECONDLY");
  const int64_t from = wall("20260110T000000"), shown_from = wall("20260112T100000"),
                shown_to = wall("20260112T110000");
  const ShownWalls shown = [&](int64_t at) { return at >= shown_from && at <= shown_to; };
  WorkBudget budget(UINT64_MAX);
  std::vector<int64_t> out;
  EXPECT_EQ(expand_rule(rule, from, false, from, wall("20260113T110000"), std::nullopt, budget, 100000, shown, out),
            Shortfall::NONE);
  ASSERT_EQ(out.size(), 3601u);
  EXPECT_EQ(out.front(), shown_from);
  EXPECT_EQ(out.back(), shown_to);
  out.clear();
  EXPECT_EQ(expand_rule(rule, from, false, from, wall("20260113T110000"), std::nullopt, budget, 3600, shown, out),
            Shortfall::OCCURRENCES);
  EXPECT_EQ(out.size(), 3600u);
}

}  // namespace
}  // namespace pellora::platform::eventkit
