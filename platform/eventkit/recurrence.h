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
// nothing ever after. Every day looked at and every step taken is charged to the file's work budget.
#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/eventkit/work_budget.h"

namespace pellora::platform::eventkit {

// False when the months and the days of the month or of the year a rule names never meet (30 February,
// 31 April, day 100 in February), so that the rule gives no occurrence at all.
bool can_match(const icalrecurrencetype& rule);

bool is_sub_daily(const icalrecurrencetype& rule);

// Why an expansion gave fewer occurrences than the rule has in the window.
enum class Shortfall {
  NONE,
  WORK,         // the work budget ran out
  OCCURRENCES,  // more than `max_occurrences` lie in the window
};

// The occurrences of `rule` as wall-clock seconds (see wall_seconds_of), ascending, that lie in
// [from, to], for a first occurrence at `start` (a date when `is_date`). `rule.until` must already be in
// the same wall-clock terms; `until` is that last wall-clock second the rule may give. At most
// `max_occurrences` are added to `out`; what was found before a shortfall stays there. Parts of a rule
// that RFC 5545 does not allow below daily (BYWEEKNO, a BYDAY with a position) and BYSETPOS make a rule
// below daily give nothing.
Shortfall expand_rule(const icalrecurrencetype& rule, int64_t start, bool is_date, int64_t from, int64_t to,
                      std::optional<int64_t> until, WorkBudget& budget, std::size_t max_occurrences,
                      std::vector<int64_t>& out);

}  // namespace pellora::platform::eventkit
