// Recurrence rules that libical cannot be trusted to step through in bounded time.
//
// libical's iterator loops inside one call until the rule matches, one unit of the rule's frequency at a
// time: a rule that never matches (FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30) runs for minutes or hours in one
// call, and skipping ahead loses the phase of an INTERVAL below one day. So rules are checked before they
// are stepped, rules repeating more often than daily are expanded here day by day, and a CPU budget per
// file stops whatever is left.
#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

namespace pellora::platform::eventkit {

// The CPU time of the calling thread that reading one file may take, counted from when it is parsed.
class CpuBudget {
 public:
  explicit CpuBudget(double seconds);
  // True once the budget is used up; stays true.
  bool spent();

 private:
  timespec deadline_{};
  bool spent_ = false;
};

// False when the months and the days of the month or of the year a rule names never meet (30 February,
// 31 April, day 100 in February), so that the rule gives no occurrence at all.
bool can_match(const icalrecurrencetype& rule);

bool is_sub_daily(const icalrecurrencetype& rule);

// The occurrences of an HOURLY, MINUTELY or SECONDLY rule as wall-clock seconds (see wall_seconds_of),
// ascending, that lie in [from, to), for a first occurrence at `start`. `until` is the last wall-clock
// second the rule may give. Every occurrence the rule gives, also one before `from` that COUNT needs
// counted, takes one of `steps_left`; the expansion ends when they run out. Returns false when the
// budget ran out (the caller drops the file); parts of a rule that RFC 5545 does not allow below daily
// (BYWEEKNO, a BYDAY with a position) and BYSETPOS make the rule give nothing.
bool expand_sub_daily(const icalrecurrencetype& rule, int64_t start, int64_t from, int64_t to,
                      std::optional<int64_t> until, std::size_t& steps_left, CpuBudget& budget,
                      std::vector<int64_t>& out);

}  // namespace pellora::platform::eventkit
