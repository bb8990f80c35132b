// The occurrences of one recurrence rule inside a window, at a cost that follows the window, not the
// rule's history.
//
// Rules are expanded here, not by libical: its iterator loops inside one call until the rule matches, at up
// to a millisecond per period for rules that rarely or never match (a yearly rule with week numbers, a
// monthly BYSETPOS no month reaches), and it picks wrong weeks for week numbers near the turn of the year
// and for WEEKLY with INTERVAL under some WKST. Rules repeating daily or less often are expanded period by
// period, looking at each day of a period the rule reaches; rules repeating more often day by day.
//
// A rule without COUNT is started at the window. A rule with COUNT must know how many occurrences came
// before the window: they are counted by whole periods of the rule's frequency (days for rules below
// daily), arithmetically over runs of periods that give the same number each, never by taking the
// occurrences one by one. A rule that gives nothing for a whole 400-year cycle of the calendar gives
// nothing ever after, and one whose BY-parts name nothing a month or year can hold (a sixth Monday of a
// month, 30 February) gives nothing without a day looked at.
//
// Every day looked at and every step taken is charged to the file's work budget, and each costs the same
// few steps however long the rule's BY-lists are (they are read into tables first, charged by their
// length), so that a unit of work stays as cheap for a rule of hundreds of list entries as for one of two.
#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/eventkit/work_budget.h"

namespace pellora::platform::eventkit {

// Whether a BY-part of a rule lists anything; libical ends every list with ICAL_RECURRENCE_ARRAY_MAX.
inline bool listed(const short* list) { return list[0] != ICAL_RECURRENCE_ARRAY_MAX; }

template <typename Visit>
void for_each_entry(const short* list, Visit&& visit) {
  for (std::size_t i = 0; list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) visit(list[i]);
}

bool is_sub_daily(const icalrecurrencetype& rule);

// The work libical takes to parse the rules in `text` beyond what its length and lines are charged: it
// reads a BYDAY list in time that grows with the square of the list's length (some 400 microseconds for
// the 384 entries it accepts), so each list is charged by that square; nothing for lists of a few entries.
uint64_t rule_parsing_cost(std::string_view text);

// Why an expansion gave fewer occurrences than the rule has in the window.
enum class Shortfall {
  NONE,
  WORK,         // the work budget ran out
  OCCURRENCES,  // more than `max_occurrences` that may be shown lie in the window
};

// Which occurrences (wall-clock seconds) a listing may show; empty for all of them.
using ShownWalls = std::function<bool(int64_t)>;

// The occurrences of `rule` as wall-clock seconds (see wall_seconds_of), ascending, that lie in
// [from, to], for a first occurrence at `start` (a date when `is_date`); `until` is the last wall-clock
// second the rule may give (its UNTIL in those terms). Only those that `shown` accepts are added to `out`
// and count towards `max_occurrences`; the others are stepped over (and counted for COUNT). What was found
// before a shortfall stays in `out`. Parts of a rule that RFC 5545 does not allow below daily (BYWEEKNO, a
// BYDAY with a position) and BYSETPOS make a rule below daily give nothing.
Shortfall expand_rule(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                      std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                      const ShownWalls& shown, std::vector<int64_t>& out);
// The same, every occurrence shown.
Shortfall expand_rule(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                      std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                      std::vector<int64_t>& out);

class RulePattern;

// What a rule of yearly frequency gives in one year, as wall-clock seconds, ascending, before DTSTART,
// UNTIL and COUNT apply: the same expansion as expand_rule's, for the yearly rules of time-zone
// definitions, which ask about one year at a time.
class YearlyPattern {
 public:
  YearlyPattern(const icalrecurrencetype& rule, int64_t start_wall);
  ~YearlyPattern();
  YearlyPattern(YearlyPattern&&) noexcept;
  YearlyPattern& operator=(YearlyPattern&&) noexcept;

  std::vector<int64_t> walls_in(int64_t year) const;

 private:
  std::unique_ptr<RulePattern> pattern_;
};

}  // namespace pellora::platform::eventkit
