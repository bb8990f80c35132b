// Time zones of calendar files: wall-clock times to instants and back.
//
// Files name a zone by TZID, defined either by a VTIMEZONE in the same file or by the system's time-zone
// database. Calendar servers write the same VTIMEZONE into every file, often under names of their own,
// and a definition may start its rules in year 1. So a definition is worked out here, not by libical:
// only the years that are asked about are expanded, and one query keeps one expansion per distinct set of
// observances, whatever the names they are given.
#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventkit/work_budget.h"

namespace pellora::platform::eventkit {

class ZoneRules;

// Where a wall-clock time is: a zone's local time, UTC, or floating (the process's local time zone, as the
// platform's store shows dates and times without a zone).
struct Zone {
  enum Kind { FLOATING, UTC, SYSTEM, DEFINED } kind = FLOATING;
  icaltimezone* system = nullptr;   // for SYSTEM; owned by libical
  const ZoneRules* rules = nullptr;  // for DEFINED; owned by a ZoneCache
};

// Whether a date or date-time from a file is one the store can place: years 1 to 9999 (libical's own check
// stops at 3000), a real day of its month, a time of day up to a leap second.
bool is_readable_time(const icaltimetype& time);

// A wall-clock time as seconds since 1970-01-01 00:00:00 read as if it were UTC.
int64_t wall_seconds_of(const icaltimetype& time);
icaltimetype wall_time_of(int64_t wall_seconds, bool is_date);

// The instant of a wall-clock time in `zone`. A time that occurs twice (the clocks went back) is its first
// occurrence; a time that does not occur (the clocks went forward) is read with the offset before the gap,
// so 02:30 on a day that skips from 02:00 to 03:00 is 03:30.
int64_t instant_of(const Zone& zone, int64_t wall_seconds);
// The wall-clock time of an instant in `zone`, as wall seconds.
int64_t wall_seconds_at(const Zone& zone, int64_t instant);

// Whether a TZID may be looked up among the system's zones: libical opens the name as a path below the
// zoneinfo folder, so a name from a file must not be able to leave that folder or name a device or pipe
// there. Only letters, digits, "_", "+" and "-" in segments joined by single slashes, as the names of the
// time zone database are.
bool is_plain_zone_name(std::string_view name);

// The system's zone of that name, or of the zone database's name for a Windows zone name; none when there
// is none.
std::optional<Zone> system_zone(std::string_view name);

// The VTIMEZONE definitions read during one query.
class ZoneCache {
 public:
  ZoneCache();
  ~ZoneCache();
  ZoneCache(const ZoneCache&) = delete;
  ZoneCache& operator=(const ZoneCache&) = delete;

  struct Definition {
    std::string tzid;
    std::optional<Zone> zone;  // none: times in this zone are floating
  };

  // The definition of one VTIMEZONE text (as prepare_calendar_text hands it out). Observances with yearly
  // rules naming at most one month and a week's worth of days, and a bounded number of single dates, are
  // worked out: rules that end into single dates when read, rules still running year by year as instants
  // are asked for. A definition of any other shape is refused: its times are in the system's zone of its
  // TZID, or else take the offset its latest observance gives, or else they are floating. Working a
  // definition out is charged to `budget` (once per cache). The result lives as long as the cache.
  const Definition& definition(const std::string& text, WorkBudget& budget);
  const Definition& definition(const std::string& text);

  // system_zone, looked up once per name.
  std::optional<Zone> system(std::string_view name);

  // How many distinct sets of observances the cache has worked on.
  std::size_t rule_sets() const { return rules_.size(); }

 private:
  std::map<std::string, Definition, std::less<>> definitions_;
  // What one set of observances gives: its rules, or when refused, the offset to fall back on.
  struct Observances {
    std::unique_ptr<ZoneRules> rules;
    std::unique_ptr<ZoneRules> fallback;
  };
  // Keyed by the definition's text without the VTIMEZONE's own lines (TZID and the like).
  std::map<std::string, Observances, std::less<>> rules_;
  std::map<std::string, std::optional<Zone>, std::less<>> system_;
};

}  // namespace pellora::platform::eventkit
