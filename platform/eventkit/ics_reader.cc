#include "platform/eventkit/ics_reader.h"

#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>

namespace pellora::platform::eventkit {
namespace {

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
struct IteratorFree {
  void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};

// Seconds since 1970 of an iCalendar time. Dates and floating times are the local wall clock of this
// process, as the platform's store shows them.
std::optional<int64_t> epoch_of(icaltimetype time) {
  if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) return std::nullopt;
  if (time.is_date || time.zone == nullptr) {
    std::tm local{};
    local.tm_year = time.year - 1900;
    local.tm_mon = time.month - 1;
    local.tm_mday = time.day;
    if (!time.is_date) {
      local.tm_hour = time.hour;
      local.tm_min = time.minute;
      local.tm_sec = time.second;
    }
    local.tm_isdst = -1;
    std::tm probe = local;
    std::time_t seconds = std::mktime(&probe);
    // mktime answers -1 both for an error and for the last second of 1969; the normalised fields tell.
    if (seconds == static_cast<std::time_t>(-1) && probe.tm_year != 69) return std::nullopt;
    return static_cast<int64_t>(seconds);
  }
  return static_cast<int64_t>(icaltime_as_timet_with_zone(time, time.zone));
}

// The zone a TZID parameter names: the file's own VTIMEZONE first, then the system's zone of that name.
const icaltimezone* zone_named(icalcomponent* event, const char* tzid) {
  if (tzid == nullptr) return nullptr;
  icaltimezone* zone = nullptr;
  if (icalcomponent* calendar = icalcomponent_get_parent(event)) zone = icalcomponent_get_timezone(calendar, tzid);
  if (zone == nullptr) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
  if (zone == nullptr) zone = icaltimezone_get_builtin_timezone(tzid);
  return zone;
}

// A time read from a property value whose TZID libical leaves unresolved (RDATE, EXDATE).
icaltimetype with_property_zone(icaltimetype time, icalproperty* property, icalcomponent* event) {
  if (time.is_date || time.zone != nullptr) return time;
  icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  if (tzid == nullptr) return time;
  if (const icaltimezone* zone = zone_named(event, icalparameter_get_tzid(tzid))) time.zone = zone;
  return time;
}

// The TZID of DTSTART when libical did not resolve it itself (a system zone named without a VTIMEZONE).
icaltimetype start_of(icalcomponent* event) {
  icaltimetype start = icalcomponent_get_dtstart(event);
  icalproperty* property = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  if (property != nullptr) start = with_property_zone(start, property, event);
  return start;
}

icaltimetype end_of(icalcomponent* event) {
  icaltimetype end = icalcomponent_get_dtend(event);
  icalproperty* property = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY);
  if (property != nullptr) end = with_property_zone(end, property, event);
  return end;
}

// libical drops a property written without a value and leaves an error note in its place; such a property
// is present with the empty text.
bool written_empty(icalcomponent* event, icalproperty_kind kind) {
  std::string note = std::string("No value for ") + icalproperty_kind_to_string(kind) + " property";
  for (icalproperty* error = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY); error != nullptr;
       error = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY)) {
    const char* text = icalproperty_get_xlicerror(error);
    if (text != nullptr && std::string_view(text).substr(0, note.size()) == note) return true;
  }
  return false;
}

std::optional<std::string> text_property(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* property = icalcomponent_get_first_property(event, kind);
  if (property == nullptr) return written_empty(event, kind) ? std::optional<std::string>("") : std::nullopt;
  const char* text = icalvalue_get_text(icalproperty_get_value(property));
  if (text == nullptr) {
    // Not a TEXT value (a URI, for example): its string form as written.
    text = icalproperty_get_value_as_string(property);
  }
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view without_mailto(std::string_view address) {
  if (address.size() >= 7 && ascii_equal_ignoring_case(address.substr(0, 7), "mailto:")) address.remove_prefix(7);
  return address;
}

int64_t participant_status_of(icalproperty* attendee) {
  icalparameter* parameter = icalproperty_get_first_parameter(attendee, ICAL_PARTSTAT_PARAMETER);
  if (parameter == nullptr) return PARTICIPANT_PENDING;
  switch (icalparameter_get_partstat(parameter)) {
    case ICAL_PARTSTAT_NEEDSACTION: return PARTICIPANT_PENDING;
    case ICAL_PARTSTAT_ACCEPTED: return PARTICIPANT_ACCEPTED;
    case ICAL_PARTSTAT_DECLINED: return PARTICIPANT_DECLINED;
    case ICAL_PARTSTAT_TENTATIVE: return PARTICIPANT_TENTATIVE;
    case ICAL_PARTSTAT_DELEGATED: return PARTICIPANT_DELEGATED;
    case ICAL_PARTSTAT_COMPLETED: return PARTICIPANT_COMPLETED;
    case ICAL_PARTSTAT_INPROCESS: return PARTICIPANT_IN_PROCESS;
    default: return PARTICIPANT_UNKNOWN;
  }
}

std::optional<std::vector<Participant>> attendees_of(icalcomponent* event, std::string_view current_user_address) {
  std::optional<std::vector<Participant>> attendees;
  std::string_view own = without_mailto(current_user_address);
  for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
    if (!attendees) attendees.emplace();
    Participant participant;
    if (icalparameter* cn = icalproperty_get_first_parameter(property, ICAL_CN_PARAMETER)) {
      if (const char* name = icalparameter_get_cn(cn)) participant.name = std::string(name);
    }
    const char* address = icalproperty_get_attendee(property);
    participant.is_current_user =
        !own.empty() && address != nullptr && ascii_equal_ignoring_case(without_mailto(address), own);
    participant.participant_status = participant_status_of(property);
    attendees->push_back(std::move(participant));
  }
  return attendees;
}

int64_t status_of(icalcomponent* event) {
  if (icalcomponent_get_first_property(event, ICAL_STATUS_PROPERTY) == nullptr) return EVENT_STATUS_NONE;
  switch (icalcomponent_get_status(event)) {
    case ICAL_STATUS_CONFIRMED: return EVENT_STATUS_CONFIRMED;
    case ICAL_STATUS_TENTATIVE: return EVENT_STATUS_TENTATIVE;
    case ICAL_STATUS_CANCELLED: return EVENT_STATUS_CANCELED;
    default: return EVENT_STATUS_NONE;
  }
}

// How long each occurrence lasts: all-day events in whole days of the wall clock (so that a day across a
// daylight-saving change still ends at midnight), timed events in elapsed seconds.
struct Length {
  int days = 0;
  int64_t seconds = 0;
};

// Longer all-day spans are cut here; no calendar holds an event of more than a century.
constexpr int64_t MAX_EVENT_DAYS = 366 * 100;

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
int64_t days_from_civil(icaltimetype date) {
  int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t year_of_era = y - era * 400;
  int64_t m = date.month;
  int64_t day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

Length length_of(icalcomponent* event, icaltimetype start, int64_t start_epoch) {
  Length length;
  if (icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY) != nullptr) {
    icaltimetype end = end_of(event);
    if (start.is_date && end.is_date) {
      int64_t days = days_from_civil(end) - days_from_civil(start);
      length.days = static_cast<int>(std::clamp<int64_t>(days, 0, MAX_EVENT_DAYS));
    } else if (std::optional<int64_t> end_epoch = epoch_of(end)) {
      length.seconds = std::max<int64_t>(0, *end_epoch - start_epoch);
    }
  } else if (icalproperty* property = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    icaldurationtype duration = icalproperty_get_duration(property);
    if (duration.is_neg) return length;
    if (start.is_date && duration.hours == 0 && duration.minutes == 0 && duration.seconds == 0) {
      int64_t days = int64_t{duration.days} + int64_t{duration.weeks} * 7;
      length.days = static_cast<int>(std::min<int64_t>(days, MAX_EVENT_DAYS));
    } else {
      length.seconds = std::max<int64_t>(0, icaldurationtype_as_int(duration));
    }
  } else if (start.is_date) {
    length.days = 1;
  }
  return length;
}

std::optional<int64_t> end_epoch_of(icaltimetype start, int64_t start_epoch, const Length& length) {
  if (length.days == 0) {
    int64_t end;
    if (__builtin_add_overflow(start_epoch, length.seconds, &end)) return std::nullopt;
    return end;
  }
  icaltimetype end = start;
  icaltime_adjust(&end, length.days, 0, 0, 0);
  return epoch_of(end);
}

// What every occurrence of one event shares.
Event describe(icalcomponent* component, std::string_view current_user_address) {
  Event event;
  event.calendar_item_external_identifier = text_property(component, ICAL_UID_PROPERTY);
  if (event.calendar_item_external_identifier && event.calendar_item_external_identifier->empty()) {
    event.calendar_item_external_identifier.reset();
  }
  event.title = text_property(component, ICAL_SUMMARY_PROPERTY);
  event.location = text_property(component, ICAL_LOCATION_PROPERTY);
  event.notes = text_property(component, ICAL_DESCRIPTION_PROPERTY);
  event.url = text_property(component, ICAL_URL_PROPERTY);
  if (event.url && event.url->empty()) event.url.reset();
  event.status = status_of(component);
  event.attendees = attendees_of(component, current_user_address);
  return event;
}

bool overlaps(int64_t start, int64_t end, double window_start, double window_end) {
  double s = static_cast<double>(start), e = static_cast<double>(end);
  if (!(s < window_end)) return false;
  return e > window_start || (start == end && s >= window_start);
}

// The start times of one event's occurrences that may overlap the window, keyed by their epoch so that a
// time given twice (DTSTART and a rule, or RDATE) counts once.
std::map<int64_t, icaltimetype> occurrence_starts(icalcomponent* event, icaltimetype start, int64_t start_epoch,
                                                  const Length& length, double window_start, double window_end,
                                                  std::size_t& steps_left) {
  std::map<int64_t, icaltimetype> starts;
  starts.emplace(start_epoch, start);
  // An occurrence overlaps the window only if it starts at most this long before the window's start.
  double reach = static_cast<double>(length.seconds) + 86400.0 * (length.days + 2);

  for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(property);
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    std::unique_ptr<icalrecur_iterator, IteratorFree> iterator(icalrecur_iterator_new(rule, start));
    if (!iterator) continue;
    double skip_to = window_start - reach;
    if (rule.count == 0 && std::isfinite(skip_to) && skip_to > static_cast<double>(start_epoch) &&
        skip_to < 253402300799.0) {
      // The iterator steps in the wall-clock terms of DTSTART, so the skip target is expressed in them too.
      icaltimetype from = start;
      if (start.zone != nullptr && !start.is_date) {
        from = icaltime_from_timet_with_zone(static_cast<time_t>(skip_to), 0, start.zone);
      } else {
        std::time_t seconds = static_cast<std::time_t>(skip_to);
        std::tm local{};
        localtime_r(&seconds, &local);
        from.year = local.tm_year + 1900;
        from.month = local.tm_mon + 1;
        from.day = local.tm_mday;
        if (!start.is_date) {
          from.hour = local.tm_hour;
          from.minute = local.tm_min;
          from.second = local.tm_sec;
        }
      }
      if (!icalrecur_iterator_set_start(iterator.get(), from)) {
        iterator.reset(icalrecur_iterator_new(rule, start));
        if (!iterator) continue;
      }
    }
    while (steps_left > 0) {
      --steps_left;
      icaltimetype next = icalrecur_iterator_next(iterator.get());
      if (icaltime_is_null_time(next)) break;
      next.zone = start.zone;
      next.is_date = start.is_date;
      std::optional<int64_t> at = epoch_of(next);
      if (!at) continue;
      if (!(static_cast<double>(*at) < window_end)) break;
      if (static_cast<double>(*at) >= window_start - reach) starts.emplace(*at, next);
      if (starts.size() >= MAX_RECURRENCE_STEPS_PER_FILE) break;
    }
  }

  for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    if (starts.size() >= MAX_RECURRENCE_STEPS_PER_FILE) break;
    icaldatetimeperiodtype value = icalproperty_get_rdate(property);
    icaltimetype time = icaltime_is_null_time(value.time) ? value.period.start : value.time;
    time = with_property_zone(time, property, event);
    if (std::optional<int64_t> at = epoch_of(time)) starts.emplace(*at, time);
  }

  for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    icaltimetype time = with_property_zone(icalproperty_get_exdate(property), property, event);
    if (std::optional<int64_t> at = epoch_of(time)) starts.erase(*at);
  }
  return starts;
}

// Whether every END line closes a component that a BEGIN line opened, and every component is closed. libical
// reports a file that breaks this on the C library's standard error, which belongs to the program using the
// store, so such a file is not handed to it. Lines are read as libical reads them: up to the first NUL,
// split at line feeds, a line feed followed by a space or tab folding the next line into this one, the
// name ending at the first ":" or ";" (a line with neither has none), compared without regard to case.
bool balanced_components(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  int64_t depth = 0;
  std::string name;
  bool in_name = true;
  auto end_line = [&]() {
    bool ok = true;
    // A line without ":" or ";" has no name at all, whatever it starts with.
    if (!in_name) {
      if (ascii_equal_ignoring_case(name, "BEGIN")) {
        ++depth;
      } else if (ascii_equal_ignoring_case(name, "END")) {
        ok = depth > 0;
        --depth;
      }
    }
    name.clear();
    in_name = true;
    return ok;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 2;  // folded after a carriage return
      continue;
    }
    if (c == '\n') {
      if (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
        ++i;  // folded: the line goes on
        continue;
      }
      if (!end_line()) return false;
      continue;
    }
    if (!in_name) continue;
    if (c == ':' || c == ';') {
      in_name = false;
    } else if (name.size() < 8) {
      name.push_back(c);
    } else {
      in_name = false;  // longer than any name that matters here
      name = "-";
    }
  }
  if (!end_line()) return false;
  return depth == 0;
}

// Whether a TZID may be looked up among the system's zones. libical takes a TZID that the file does not
// define as a path below the zoneinfo folder and opens it, so a name from a file must not be able to leave
// that folder or name a device or pipe there: only letters, digits, "_", "+" and "-" in segments joined by
// single slashes, as the names of the time zone database are.
bool is_plain_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  char previous = '/';
  for (char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
                 c == '-';
    if (!plain && !(c == '/' && previous != '/')) return false;
    previous = c;
  }
  return true;
}

// Drops every TZID of the event's properties that neither the file defines nor names a plain system zone;
// such a time is read as a floating one. Must run before any of libical's date getters, which resolve zones.
void drop_unsafe_zone_names(icalcomponent* event) {
  icalcomponent* calendar = icalcomponent_get_parent(event);
  for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_ANY_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(event, ICAL_ANY_PROPERTY)) {
    std::vector<icalparameter*> unsafe;
    for (icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
         parameter != nullptr; parameter = icalproperty_get_next_parameter(property, ICAL_TZID_PARAMETER)) {
      const char* tzid = icalparameter_get_tzid(parameter);
      bool defined = tzid != nullptr && calendar != nullptr && icalcomponent_get_timezone(calendar, tzid) != nullptr;
      if (!defined && (tzid == nullptr || !is_plain_zone_name(tzid))) unsafe.push_back(parameter);
    }
    for (icalparameter* parameter : unsafe) icalproperty_remove_parameter_by_ref(property, parameter);
  }
}

void collect_events(icalcomponent* component, int depth, std::vector<icalcomponent*>& out) {
  icalcomponent_kind kind = icalcomponent_isa(component);
  if (kind == ICAL_VEVENT_COMPONENT) {
    out.push_back(component);
    return;
  }
  // Events sit inside a VCALENDAR, which libical wraps in an XROOT when a file holds several.
  if (depth >= 2 || (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT)) return;
  for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child != nullptr;
       child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
    collect_events(child, depth + 1, out);
  }
}

void add_occurrences(icalcomponent* component, bool expand, const std::set<int64_t>& replaced, std::size_t group,
                     double window_start, double window_end, std::string_view current_user_address,
                     std::size_t& steps_left, std::vector<IcsOccurrence>& out) {
  icaltimetype start = start_of(component);
  std::optional<int64_t> start_epoch = epoch_of(start);
  if (!start_epoch) return;
  Length length = length_of(component, start, *start_epoch);
  std::map<int64_t, icaltimetype> starts;
  if (expand) {
    starts = occurrence_starts(component, start, *start_epoch, length, window_start, window_end, steps_left);
  } else {
    starts.emplace(*start_epoch, start);
  }
  Event shared = describe(component, current_user_address);
  shared.is_all_day = start.is_date != 0;
  for (const auto& [at, time] : starts) {
    if (replaced.count(at) != 0) continue;
    std::optional<int64_t> end = end_epoch_of(time, at, length);
    if (!end) continue;
    if (!overlaps(at, *end, window_start, window_end)) continue;
    IcsOccurrence occurrence{shared, group};
    occurrence.event.start_date = static_cast<double>(at);
    occurrence.event.end_date = static_cast<double>(*end);
    out.push_back(std::move(occurrence));
  }
}

}  // namespace

std::vector<IcsOccurrence> read_ics_occurrences(std::string_view text, double window_start, double window_end,
                                                std::string_view current_user_address) {
  std::vector<IcsOccurrence> out;
  if (text.size() > MAX_CALENDAR_FILE_BYTES || !(window_start <= window_end)) return out;
  if (!balanced_components(text)) return out;
  icalerror_set_errors_are_fatal(0);
  std::string terminated(text);
  std::unique_ptr<icalcomponent, ComponentFree> root(icalparser_parse_string(terminated.c_str()));
  if (!root) return out;

  std::vector<icalcomponent*> events;
  collect_events(root.get(), 0, events);
  for (icalcomponent* event : events) drop_unsafe_zone_names(event);

  // Group the components by UID: one master (no RECURRENCE-ID) and the occurrences it has replaced.
  struct Group {
    icalcomponent* master = nullptr;
    std::vector<icalcomponent*> replacements;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> by_uid;
  for (icalcomponent* event : events) {
    const char* uid = icalcomponent_get_uid(event);
    std::size_t index;
    auto found = uid != nullptr && *uid != '\0' ? by_uid.find(uid) : by_uid.end();
    if (found != by_uid.end()) {
      index = found->second;
    } else {
      index = groups.size();
      groups.emplace_back();
      if (uid != nullptr && *uid != '\0') by_uid.emplace(uid, index);
    }
    bool replacement = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
    if (replacement) {
      groups[index].replacements.push_back(event);
    } else if (groups[index].master == nullptr) {
      groups[index].master = event;
    }
  }

  std::size_t steps_left = MAX_RECURRENCE_STEPS_PER_FILE;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::set<int64_t> replaced;
    for (icalcomponent* replacement : groups[g].replacements) {
      icalproperty* property = icalcomponent_get_first_property(replacement, ICAL_RECURRENCEID_PROPERTY);
      icaltimetype original = with_property_zone(icalproperty_get_recurrenceid(property), property, replacement);
      if (std::optional<int64_t> at = epoch_of(original)) replaced.insert(*at);
    }
    if (groups[g].master != nullptr) {
      add_occurrences(groups[g].master, true, replaced, g, window_start, window_end, current_user_address, steps_left,
                      out);
    }
    for (icalcomponent* replacement : groups[g].replacements) {
      add_occurrences(replacement, false, {}, g, window_start, window_end, current_user_address, steps_left, out);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const IcsOccurrence& a, const IcsOccurrence& b) {
    return a.event.start_date < b.event.start_date;
  });
  return out;
}

}  // namespace pellora::platform::eventkit
