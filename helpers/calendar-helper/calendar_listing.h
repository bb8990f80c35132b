// What the calendar helper prints once full calendar access is granted: the event calendars (one
// CalendarEntry line each) or the events of a window around a reference time (one EventOutput line each).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventkit/event_store.h"

namespace pellora::calendar_helper {

namespace eventkit = pellora::platform::eventkit;

// The JSON encoding of both line kinds (see json_line.h for the escapes).
class JsonEncoder;

struct CalendarEntry {
  std::string id;
  std::string title;
  std::string account;
};

struct EventOutput {
  std::string id;
  std::string calendar_id;
  std::string calendar_name;
  std::string account;
  std::string end;
  std::string title;
  std::string start;
  int64_t minutes_until = 0;
  std::vector<std::string> attendees;
  std::optional<std::string> url;
  std::string uid;
};

class JsonEncoder {
 public:
  // Keys "id", "title", "account".
  std::optional<std::string> encode(const CalendarEntry& entry) const;
  // Keys in field order, "url" only when present. None when a text is not UTF-8.
  std::optional<std::string> encode(const EventOutput& event) const;
};

// The instant events are measured from and the query window, in seconds since 1970.
struct QueryWindow {
  double now = 0;
  double start = 0;
  double end = 0;
};

// `minutes` minutes after `instant` on the calendar, or none when the result is not a date the calendar
// can hold (a non-finite instant, or a date whose year does not fit).
std::optional<double> add_minutes(double instant, int64_t minutes);

// now = reference_time or the current time; end = now + lookahead minutes; start = now when lookback is
// below 1, else now - lookback minutes. None when a date cannot be computed. Start and end are not ordered.
std::optional<QueryWindow> event_query_window(int64_t lookahead, int64_t lookback,
                                              std::optional<double> reference_time);

// Not all-day, not cancelled, and not declined by the current user.
bool is_listable_event(const eventkit::Event& event);

// Stable: occurrences that start together keep the store's order.
void sort_events_by_start(std::vector<eventkit::Occurrence>& occurrences);

// The local wall-clock time as "yyyy-MM-dd HH:mm" in the process's time zone.
std::string format_event_time(double instant);

// None when the minute count does not fit (only for dates the listing never receives).
std::optional<EventOutput> make_event_output(const eventkit::Event& event, double now);
// The same for one occurrence of the event: its own dates in place of the event's.
std::optional<EventOutput> make_event_output(const eventkit::Event& event, const eventkit::Occurrence& occurrence,
                                             double now);

// URL, location and notes, those present, joined by line feeds; empty when there are none.
std::string event_link_text(const eventkit::Event& event);

// Writes the encoded value and a line feed; nothing when it could not be encoded.
void print_json_line(const std::optional<std::string>& encoded, std::FILE* out);

void list_calendars(const eventkit::EventStore& store, const JsonEncoder& encoder, std::FILE* out);
void list_events(const eventkit::EventStore& store, const JsonEncoder& encoder, int64_t lookahead, int64_t lookback,
                 std::optional<double> reference_time, std::FILE* out);

}  // namespace pellora::calendar_helper
