// Reads the occurrences of the events in one iCalendar file that overlap a time window.
//
// Calendar files arrive from other people (invitations, shared calendars) through sync tools, so the text
// is untrusted: it is parsed by libical, every occurrence set is bounded, and a file that cannot be read
// yields fewer occurrences, never an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventkit/event_store.h"

namespace pellora::platform::eventkit {

// Larger files are not read at all.
inline constexpr std::size_t MAX_CALENDAR_FILE_BYTES = 16u << 20;
// The recurrence rules of one file are stepped at most this many times in all per query, and one event
// yields at most this many occurrences, so that rules repeating every second cannot stall a query.
inline constexpr std::size_t MAX_RECURRENCE_STEPS_PER_FILE = 100000;

// One occurrence with the fields a calendar file gives (the calendar and the event identifier are the
// store's). `group` numbers the distinct events of the file (by UID) from 0, in the order they appear.
struct IcsOccurrence {
  Event event;
  std::size_t group = 0;
};

// The occurrences in [window_start, window_end) (seconds since 1970) in order of start; occurrences of
// one event that start together appear once. Times without a zone (floating times and all-day dates) are
// placed in the process's local time zone. An attendee whose address equals `current_user_address`
// (ASCII case-insensitive, with or without the "mailto:" scheme) is the current user; an empty address
// matches nobody.
std::vector<IcsOccurrence> read_ics_occurrences(std::string_view text, double window_start, double window_end,
                                                std::string_view current_user_address);

}  // namespace pellora::platform::eventkit
