#include "platform/eventkit/recurrence.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventkit/time_zones.h"

namespace pellora::platform::eventkit {
namespace {

int64_t wall(const char* text) { return wall_seconds_of(icaltime_from_string(text)); }

// The plain expansion: every occurrence from the rule's start, one by one, as libical gives them.
std::vector<int64_t> stepped_one_by_one(const icalrecurrencetype& rule, const char* start, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  struct Free {
    void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
  };
  std::unique_ptr<icalrecur_iterator, Free> iterator(icalrecur_iterator_new(rule, icaltime_from_string(start)));
  for (icaltimetype next = icalrecur_iterator_next(iterator.get()); !icaltime_is_null_time(next);
       next = icalrecur_iterator_next(iterator.get())) {
    int64_t at = wall_seconds_of(next);
    if (at > to) break;
    if (at >= from) out.push_back(at);
  }
  return out;
}

// Below daily libical loses the phase of an INTERVAL where a BY-part skips periods, so there the plain
// expansion is our own with the window opened at the rule's start: every day visited, every occurrence
// taken one by one.
std::vector<int64_t> plain(const icalrecurrencetype& rule, const char* start, int64_t from, int64_t to) {
  if (!is_sub_daily(rule)) return stepped_one_by_one(rule, start, from, to);
  WorkBudget budget(UINT64_MAX);
  std::vector<int64_t> all, out;
  std::optional<int64_t> until;
  if (!icaltime_is_null_time(rule.until)) until = wall_seconds_of(rule.until);
  expand_rule(rule, wall(start), false, wall(start), to, until, budget, SIZE_MAX, all);
  for (int64_t at : all) {
    if (at >= from) out.push_back(at);
  }
  return out;
}

// How many occurrences the rule gives before `at`, counted one by one.
int occurrences_before(icalrecurrencetype rule, const char* start, int64_t at) {
  rule.count = 0;
  return static_cast<int>(plain(rule, start, wall(start), at - 1).size());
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
  };
  for (const RuleCase& c : cases) {
    const int64_t from = wall(c.from), to = wall(c.to);
    const icalrecurrencetype written = icalrecurrencetype_from_string(c.rule);
    const int before = occurrences_before(written, c.start, from);
    const int in_window = static_cast<int>(plain(written, c.start, from, to).size());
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
      EXPECT_EQ(got, plain(rule, c.start, from, to));
      // Before the window whole runs of periods are counted at once: the work follows the window.
      if (c.in_runs) {
        EXPECT_LT(budget.used(), 1000u);
      }
    }
  }
}

}  // namespace
}  // namespace pellora::platform::eventkit
