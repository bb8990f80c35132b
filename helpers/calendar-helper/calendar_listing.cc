/*
 * Turns the event store's calendars and events into JSON lines. list_calendars encodes one
 * CalendarEntry per calendar. list_events builds a window with event_query_window and add_minutes,
 * then asks the store for the events and occurrences in it. It drops occurrences of events that
 * is_listable_event rejects, sorts the rest by start, and turns each into an EventOutput with
 * make_event_output before encoding. Lines that cannot be encoded, and occurrences whose minute
 * count does not fit, are skipped without output.
 */
#include "helpers/calendar-helper/calendar_listing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "helpers/calendar-helper/json_line.h"

namespace pellora::calendar_helper {
namespace {

// Dates beyond this many seconds from 1970 are outside every calendar computation here; well inside the
// range in which a year still fits the C library's broken-down time.
constexpr double MAX_DATE_SECONDS = 4.0e16;

double current_time() {
  using namespace std::chrono;
  // Seconds since 1970 with the fraction kept, so minutes_until is measured from the exact
  // instant.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void append_two_digits(std::string& out, int value) {
  // Assumes a value from 0 to 99, which holds for the month, day, hour and minute fields written
  // here.
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::optional<std::string> JsonEncoder::encode(const CalendarEntry& entry) const {
  JsonObjectWriter writer;
  writer.text("id", entry.id);
  writer.text("title", entry.title);
  writer.text("account", entry.account);
  // finish gives none if any text was not valid UTF-8, so the whole line is dropped rather than
  // written in part.
  return writer.finish();
}

std::optional<std::string> JsonEncoder::encode(const EventOutput& event) const {
  JsonObjectWriter writer;
  writer.text("id", event.id);
  writer.text("calendar_id", event.calendar_id);
  writer.text("calendar_name", event.calendar_name);
  writer.text("account", event.account);
  writer.text("end", event.end);
  writer.text("title", event.title);
  writer.text("start", event.start);
  writer.integer("minutes_until", event.minutes_until);
  writer.texts("attendees", event.attendees);
  // make_event_output always sets url, so each listed event's line carries the key, empty when the
  // event has no link text.
  if (event.url) writer.text("url", *event.url);
  writer.text("uid", event.uid);
  return writer.finish();
}

std::optional<double> add_minutes(double instant, int64_t minutes) {
  if (!std::isfinite(instant)) return std::nullopt;
  // Example: 240 minutes adds 14400 seconds. The int64 is converted to double before multiplying,
  // so a huge count loses precision instead of overflowing and is then caught by the bound.
  double result = instant + static_cast<double>(minutes) * 60.0;
  // The comparison is negated so that a NaN result would also be rejected.
  if (!(std::fabs(result) <= MAX_DATE_SECONDS)) return std::nullopt;
  return result;
}

std::optional<QueryWindow> event_query_window(int64_t lookahead, int64_t lookback,
                                              std::optional<double> reference_time) {
  QueryWindow window;
  window.now = reference_time ? *reference_time : current_time();
  std::optional<double> end = add_minutes(window.now, lookahead);
  if (!end) return std::nullopt;
  window.end = *end;
  // Because lookback is tested below 1 before it is negated, INT64_MIN is never negated. Zero and
  // negative lookbacks all start the window at now.
  if (lookback < 1) {
    window.start = window.now;
  } else {
    std::optional<double> start = add_minutes(window.now, -lookback);
    if (!start) return std::nullopt;
    window.start = *start;
  }
  return window;
}

bool is_listable_event(const eventkit::Event& event) {
  // Each check rejects the whole event, so every occurrence of a rejected recurring event is
  // dropped with it.
  if (event.is_all_day) return false;
  if (event.status == eventkit::EVENT_STATUS_CANCELED) return false;
  if (event.attendees) {
    for (const eventkit::Participant& attendee : *event.attendees) {
      // Only the current user's decline counts; an event that other attendees declined stays
      // listed.
      if (attendee.is_current_user && attendee.participant_status == eventkit::PARTICIPANT_DECLINED) return false;
    }
  }
  return true;
}

void sort_events_by_start(std::vector<eventkit::Occurrence>& occurrences) {
  // Compares start dates only. stable_sort keeps the store's order among equal starts, so events
  // at the same minute print in a fixed order.
  std::stable_sort(occurrences.begin(), occurrences.end(),
                   [](const eventkit::Occurrence& a, const eventkit::Occurrence& b) { return a.start_date < b.start_date; });
}

std::string format_event_time(double instant) {
  // floor rather than truncation, so an instant of -0.5 becomes -1, the second it falls in.
  std::time_t seconds = static_cast<std::time_t>(std::floor(instant));
  std::tm local{};
  // A failed conversion leaves an empty start or end text rather than an error.
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  // The year of the era: 1 BC is year 1, as calendar formatters write it.
  int64_t year = int64_t{local.tm_year} + 1900;
  // Example: broken-down year 0 becomes 1 and year -1 becomes 2.
  if (year <= 0) year = 1 - year;
  std::string text = std::to_string(year);
  // Pads to four digits, so year 1 gives 0001; longer years such as 10000 keep every digit.
  if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
  text.push_back('-');
  // tm_mon counts months from 0, hence the plus one.
  append_two_digits(text, local.tm_mon + 1);
  text.push_back('-');
  append_two_digits(text, local.tm_mday);
  text.push_back(' ');
  append_two_digits(text, local.tm_hour);
  text.push_back(':');
  append_two_digits(text, local.tm_min);
  return text;
}

std::string event_link_text(const eventkit::Event& event) {
  std::string text;
  bool any = false;
  // A part that is present but empty still gets its separator. For example, an empty location
  // followed by notes "n" gives "\nn".
  for (const std::optional<std::string>* part : {&event.url, &event.location, &event.notes}) {
    if (!*part) continue;
    if (any) text.push_back('\n');
    text += **part;
    any = true;
  }
  return text;
}

std::optional<EventOutput> make_event_output(const eventkit::Event& event, double now) {
  // The 0 fills the occurrence's event index, which the occurrence overload never reads; only the
  // two dates are used.
  return make_event_output(event, eventkit::Occurrence{event.start_date, event.end_date, 0}, now);
}

std::optional<EventOutput> make_event_output(const eventkit::Event& event, const eventkit::Occurrence& occurrence,
                                             double now) {
  // Truncates toward zero: 90 s ahead gives 1, 59 s ahead gives 0, and 90 s past gives -1.
  double minutes = std::trunc((occurrence.start_date - now) / 60.0);
  // -2^63 is exact in a double, 2^63 is the first value beyond the range.
  if (!(minutes >= -9223372036854775808.0 && minutes < 9223372036854775808.0)) return std::nullopt;
  EventOutput output;
  output.minutes_until = static_cast<int64_t>(minutes);
  output.start = format_event_time(occurrence.start_date);
  output.end = format_event_time(occurrence.end_date);
  // Only an absent title becomes "Untitled"; a present but empty title stays empty.
  output.title = event.title.value_or("Untitled");
  if (event.attendees) {
    for (const eventkit::Participant& attendee : *event.attendees) {
      // Attendees without a name are left out rather than written as empty strings.
      if (attendee.name) output.attendees.push_back(*attendee.name);
    }
  }
  // id falls back from the external identifier to the event identifier, then to empty text; uid
  // uses only the external identifier.
  output.id = event.calendar_item_external_identifier.value_or(event.event_identifier.value_or(""));
  output.calendar_id = event.calendar.calendar_identifier;
  output.calendar_name = event.calendar.title;
  output.account = event.calendar.source.title;
  output.uid = event.calendar_item_external_identifier.value_or("");
  output.url = event_link_text(event);
  return output;
}

void print_json_line(const std::optional<std::string>& encoded, std::FILE* out) {
  if (!encoded) return;
  std::fwrite(encoded->data(), 1, encoded->size(), out);
  std::fputc('\n', out);
}

void list_calendars(const eventkit::EventStore& store, const JsonEncoder& encoder, std::FILE* out) {
  for (const eventkit::Calendar& calendar : store.calendars_for_events()) {
    CalendarEntry entry{calendar.calendar_identifier, calendar.title, calendar.source.title};
    print_json_line(encoder.encode(entry), out);
  }
}

void list_events(const eventkit::EventStore& store, const JsonEncoder& encoder, int64_t lookahead, int64_t lookback,
                 std::optional<double> reference_time, std::FILE* out) {
  std::optional<QueryWindow> window = event_query_window(lookahead, lookback, reference_time);
  if (!window) return;
  // Each event's fields are held once and every line is made as it is written, so a year of a weekly
  // meeting costs 52 small records, not 52 copies of its texts.
  eventkit::EventListing listing = store.event_listing_matching(store.predicate_for_events(window->start, window->end));
  std::vector<bool> listable;
  listable.reserve(listing.events.size());
  // Occurrences refer to events by index, so one flag per event index lets each occurrence be
  // filtered with a single lookup.
  for (const eventkit::Event& event : listing.events) listable.push_back(is_listable_event(event));
  std::vector<eventkit::Occurrence> kept;
  for (const eventkit::Occurrence& occurrence : listing.occurrences) {
    if (listable[occurrence.event]) kept.push_back(occurrence);
  }
  // Assigning an empty vector frees the unfiltered occurrences before sorting and printing.
  listing.occurrences = std::vector<eventkit::Occurrence>();
  sort_events_by_start(kept);
  for (const eventkit::Occurrence& occurrence : kept) {
    // Every line measures minutes_until from the same window->now, so all lines of one run share a
    // single reference instant.
    std::optional<EventOutput> output = make_event_output(listing.events[occurrence.event], occurrence, window->now);
    if (output) print_json_line(encoder.encode(*output), out);
  }
}

}  // namespace pellora::calendar_helper
