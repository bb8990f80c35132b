// Reads the occurrences of the events in one iCalendar file that overlap a time window.
//
// Calendar files arrive from other people (invitations, shared calendars) through sync tools, so the text
// is untrusted: it is parsed by libical in linear time (see ics_lines.h), rules and time-zone definitions
// are checked before they are stepped through, every occurrence set is bounded, and the work spent on one
// file is counted against a budget. A file that cannot be read yields fewer occurrences, never an error;
// one that reaches a limit yields what was found before it and says which limit it reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventkit/event_store.h"
#include "platform/eventkit/time_zones.h"

namespace pellora::platform::eventkit {

// Larger files are not read at all (the store names them on stderr).
inline constexpr std::size_t MAX_CALENDAR_FILE_BYTES = 16u << 20;
// One event yields at most this many occurrences per query, so that a rule repeating every second over a
// four-year window cannot fill the memory. Only occurrences the window may show count: those a rule steps
// through before or after it, however many, do not.
inline constexpr std::size_t MAX_OCCURRENCES_PER_EVENT = 100000;
// The work reading one file may take (see work_budget.h): a unit is 64 bytes of text read, an eighth of a
// line parsed (libical allocates for each property and parameter), eight days a recurrence looks at or
// eight entries of its BY-lists read, one occurrence counted (five for one the window may show: it is
// placed in its zone, kept and sorted), one observance or year of a time zone worked out. Each is weighed so that a unit stays below half a
// microsecond on a machine of today: the limit holds any file to about 5 seconds of CPU. A 16 MiB file
// as dense as calendar files get (120,000 short events, one in four weekly) takes 6.3 million units for a
// week or a month, most of them to parse it, which alone takes 3 seconds; a whole year of it reaches the
// limit. Files of one event each, as the store keeps them, stay far below it.
inline constexpr uint64_t MAX_WORK_UNITS_PER_FILE = 10000000;
// Text parsed per unit of work.
inline constexpr std::size_t BYTES_PER_WORK_UNIT = 64;
inline constexpr uint64_t UNITS_PER_PARSED_LINE = 8;
// libical parses each value of a property that lists several (RDATE:a,b,c) as a property of its own:
// each comma it reads costs as much as some hundred bytes of text.
inline constexpr uint64_t UNITS_PER_PARSED_VALUE = 2;
// The work of placing, keeping and sorting one occurrence that may be listed, beyond finding it.
inline constexpr uint64_t UNITS_PER_LISTED_OCCURRENCE = 4;

// One occurrence with the fields a calendar file gives (the calendar and the event identifier are the
// store's). `group` numbers the distinct events of the file (by UID) from 0, in the order they appear.
struct IcsOccurrence {
  Event event;
  std::size_t group = 0;
};

// The same occurrences with each event's fields held once: `events` holds the fields (an event's dates
// are those of its first occurrence), each occurrence names its event by index.
struct IcsListing {
  std::vector<IcsOccurrence> events;
  std::vector<Occurrence> occurrences;
  // The limit the file reached, for the store's message (e.g. "10000000 units of work"); empty when none.
  std::string limit;
  // The units of work the reading took.
  uint64_t work_used = 0;
  // The text is no iCalendar data libical reads (nor a limit stopped it first).
  bool not_calendar = false;
};

// The occurrences in [window_start, window_end) (seconds since 1970) in order of start; occurrences of
// one event that start together appear once. Times without a zone (floating times and all-day dates) are
// placed in the process's local time zone; rules step through wall-clock time and each occurrence is
// placed in its zone afterwards, so a daily 02:15 stays at 02:15 after a daylight-saving change. An
// attendee whose address equals `current_user_address` (ASCII case-insensitive, with or without the
// "mailto:" scheme) is the current user; an empty address matches nobody. `zones` keeps the time-zone
// definitions of one query (its window must cover this one). Texts are as written, not checked for UTF-8.
// Reading stops where the file reaches a limit (see above); the occurrences found up to it are kept.
IcsListing read_ics_listing(std::string_view text, double window_start, double window_end,
                            std::string_view current_user_address, ZoneCache& zones,
                            uint64_t work_units = MAX_WORK_UNITS_PER_FILE);
// The same, each occurrence a whole Event.
struct IcsReading {
  std::vector<IcsOccurrence> occurrences;
  std::string limit;
};
IcsReading read_ics_file(std::string_view text, double window_start, double window_end,
                         std::string_view current_user_address, ZoneCache& zones,
                         uint64_t work_units = MAX_WORK_UNITS_PER_FILE);
// The occurrences alone.
std::vector<IcsOccurrence> read_ics_occurrences(std::string_view text, double window_start, double window_end,
                                                std::string_view current_user_address, ZoneCache& zones);
// The same with a cache of its own.
std::vector<IcsOccurrence> read_ics_occurrences(std::string_view text, double window_start, double window_end,
                                                std::string_view current_user_address);

}  // namespace pellora::platform::eventkit
