// Reads the occurrences of the events in one iCalendar file that overlap a time window.
//
// Calendar files arrive from other people (invitations, shared calendars) through sync tools, so the text
// is untrusted: it is parsed by libical in linear time (see ics_lines.h), rules and time-zone definitions
// are checked before they are stepped through, every occurrence set is bounded, and a file that takes more
// than its CPU budget is left out. A file that cannot be read yields fewer occurrences, never an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventkit/event_store.h"
#include "platform/eventkit/time_zones.h"

namespace pellora::platform::eventkit {

// Larger files are not read at all.
inline constexpr std::size_t MAX_CALENDAR_FILE_BYTES = 16u << 20;
// The recurrence rules of one file are stepped at most this many times in all per query, and one event
// yields at most this many occurrences, so that rules repeating every second cannot stall a query.
inline constexpr std::size_t MAX_RECURRENCE_STEPS_PER_FILE = 100000;
// The CPU time one file may take once parsed: hundreds of times what a real file needs, and what a file
// yielding the most occurrences allowed takes several times over. Sanitizer builds run the same work four
// to five times slower, so their budget grows alike.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double FILE_CPU_BUDGET_SECONDS = 10.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr double FILE_CPU_BUDGET_SECONDS = 10.0;
#else
inline constexpr double FILE_CPU_BUDGET_SECONDS = 2.0;
#endif
#else
inline constexpr double FILE_CPU_BUDGET_SECONDS = 2.0;
#endif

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
};

// The occurrences in [window_start, window_end) (seconds since 1970) in order of start; occurrences of
// one event that start together appear once. Times without a zone (floating times and all-day dates) are
// placed in the process's local time zone; rules step through wall-clock time and each occurrence is
// placed in its zone afterwards, so a daily 02:15 stays at 02:15 after a daylight-saving change. An
// attendee whose address equals `current_user_address` (ASCII case-insensitive, with or without the
// "mailto:" scheme) is the current user; an empty address matches nobody. `zones` keeps the time-zone
// definitions of one query (its window must cover this one). Texts are as written, not checked for UTF-8.
// A file that needs more than `cpu_budget_seconds` yields nothing.
IcsListing read_ics_listing(std::string_view text, double window_start, double window_end,
                            std::string_view current_user_address, ZoneCache& zones,
                            double cpu_budget_seconds = FILE_CPU_BUDGET_SECONDS);
// The same, each occurrence a whole Event.
std::vector<IcsOccurrence> read_ics_occurrences(std::string_view text, double window_start, double window_end,
                                                std::string_view current_user_address, ZoneCache& zones,
                                                double cpu_budget_seconds = FILE_CPU_BUDGET_SECONDS);
// The same with a cache of its own.
std::vector<IcsOccurrence> read_ics_occurrences(std::string_view text, double window_start, double window_end,
                                                std::string_view current_user_address);

}  // namespace pellora::platform::eventkit
