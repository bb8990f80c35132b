// Time zones of calendar files: wall-clock times to instants and back.
//
// Files name a zone by TZID, defined either by a VTIMEZONE in the same file or by the system's time-zone
// database. Calendar servers write the same VTIMEZONE into every file, and libical works each definition
// out again from its first year, so one query keeps every distinct definition it has read, keyed by its
// text, and uses the system's zone instead where the TZID names one and both agree over the query.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::platform::eventkit {

// Where a wall-clock time is: a zone's local time, UTC, or floating (the process's local time zone, as the
// platform's store shows dates and times without a zone).
struct Zone {
  enum Kind { FLOATING, UTC, DEFINED } kind = FLOATING;
  icaltimezone* definition = nullptr;  // for DEFINED; owned by libical or by a ZoneCache
};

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

// The system's zone of that name, or none.
std::optional<Zone> system_zone(std::string_view name);

// The VTIMEZONE definitions read during one query, for the window [window_start, window_end).
class ZoneCache {
 public:
  ZoneCache(double window_start, double window_end);
  ~ZoneCache();
  ZoneCache(const ZoneCache&) = delete;
  ZoneCache& operator=(const ZoneCache&) = delete;

  struct Definition {
    std::string tzid;
    std::optional<Zone> zone;  // none when the definition was refused
  };

  // The definition of one VTIMEZONE text (as prepare_calendar_text hands it out). A definition whose
  // observances repeat more often than yearly, or that would take libical too long to work out, is
  // refused; the TZID then names the system's zone, if any. The result lives as long as the cache.
  const Definition& definition(const std::string& text);

 private:
  std::optional<Zone> read_definition(const std::string& text, std::string& tzid);

  int first_year_;
  int last_year_;
  std::map<std::string, Definition, std::less<>> definitions_;
  std::vector<icaltimezone*> owned_;
};

}  // namespace pellora::platform::eventkit
