#include "platform/eventkit/ics_reader.h"

#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "platform/eventkit/ics_lines.h"
#include "platform/eventkit/recurrence.h"
#include "base/civil_date.h"

namespace pellora::platform::eventkit {
namespace {

// Wall-clock times a file may give: years 1 to 9999, as iCalendar writes them.
constexpr int64_t EARLIEST_WALL = -62135596800;
constexpr int64_t LATEST_WALL = 253402300799;
// Longer all-day spans are cut here; no calendar holds an event of more than a century.
constexpr int64_t MAX_EVENT_DAYS = 366 * 100;

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};

// A date or date-time as the file writes it: its wall-clock reading and the zone that reading is in.
// Dates and floating times are in the process's local time zone, as the platform's store shows them.
struct FileTime {
  int64_t wall = 0;
  bool is_date = false;
  Zone zone;

  int64_t instant() const { return instant_of(zone, wall); }
};

// What reading one file needs besides its components.
struct FileContext {
  const PreparedCalendarText& prepared;
  // The zones the file defines, by TZID; none for a definition refused without a system zone to use.
  std::map<std::string, std::optional<Zone>, std::less<>> file_zones;
  ZoneCache& zones;
  WorkBudget& budget;
  std::string_view current_user_address;
  // The first limit the file reached, if any.
  std::string limit;

  void reached(std::string what) {
    if (limit.empty()) limit = std::move(what);
  }
  void reached(Shortfall shortfall) {
    if (shortfall == Shortfall::WORK) reached(std::to_string(budget.limit()) + " units of work");
    if (shortfall == Shortfall::OCCURRENCES) {
      reached(std::to_string(MAX_OCCURRENCES_PER_EVENT) + " occurrences of one event");
    }
  }
};

int64_t clamp_wall(double seconds) {
  if (std::isnan(seconds)) return EARLIEST_WALL;
  return static_cast<int64_t>(
      std::clamp(seconds, static_cast<double>(EARLIEST_WALL), static_cast<double>(LATEST_WALL)));
}

Zone zone_of(FileContext& context, icalproperty* property, const icaltimetype& value) {
  if (value.is_date) return Zone{};
  if (icaltime_is_utc(value)) return Zone{Zone::UTC, nullptr};
  icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  const char* tzid = parameter != nullptr ? icalparameter_get_tzid(parameter) : nullptr;
  if (tzid == nullptr) return Zone{};
  auto defined = context.file_zones.find(std::string_view(tzid));
  if (defined != context.file_zones.end()) return defined->second.value_or(Zone{});
  return context.zones.system(tzid).value_or(Zone{});
}

std::optional<FileTime> time_of(FileContext& context, icalproperty* property, const icaltimetype& value) {
  if (!is_readable_time(value)) return std::nullopt;
  return FileTime{wall_seconds_of(value), value.is_date != 0, zone_of(context, property, value)};
}

// The time of a DATE or DATE-TIME property, read from its value so that libical resolves no TZID itself.
std::optional<FileTime> property_time(FileContext& context, icalproperty* property) {
  if (property == nullptr) return std::nullopt;
  icalvalue* value = icalproperty_get_value(property);
  if (value == nullptr) return std::nullopt;
  return time_of(context, property, icalvalue_get_datetimedate(value));
}

std::optional<FileTime> first_time(FileContext& context, icalcomponent* event, icalproperty_kind kind) {
  return property_time(context, icalcomponent_get_first_property(event, kind));
}

// A property the store reads as text: the value as written (see ics_lines.h), TEXT escapes undone.
std::optional<std::string> text_property(const FileContext& context, icalcomponent* event, icalproperty_kind kind) {
  icalproperty* property = icalcomponent_get_first_property(event, kind);
  if (property == nullptr) return std::nullopt;
  const char* value = icalproperty_get_value_as_string(property);
  if (const std::string* written = referenced_value(context.prepared, value)) {
    return kind == ICAL_URL_PROPERTY ? *written : unescape_text(*written);
  }
  if (value == nullptr) return std::nullopt;
  return std::string(value);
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

// How long each occurrence lasts: days of the wall clock (so that a day across a daylight-saving change
// still ends at midnight, or at the same time of day: RFC 5545's nominal days), then elapsed seconds.
struct Length {
  int64_t days = 0;
  int64_t seconds = 0;
};

Length length_of(FileContext& context, icalcomponent* event, const FileTime& start, int64_t start_instant) {
  Length length;
  if (icalproperty* property = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
    std::optional<FileTime> end = property_time(context, property);
    if (!end) return length;
    if (start.is_date && end->is_date) {
      length.days = std::clamp<int64_t>((end->wall - start.wall) / SECONDS_PER_DAY, 0, MAX_EVENT_DAYS);
    } else {
      length.seconds = std::max<int64_t>(0, end->instant() - start_instant);
    }
  } else if (icalproperty* property = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    icaldurationtype duration = icalproperty_get_duration(property);
    if (duration.is_neg) return length;
    length.days = std::min<int64_t>(int64_t{duration.days} + int64_t{duration.weeks} * 7, MAX_EVENT_DAYS);
    length.seconds = int64_t{duration.hours} * 3600 + int64_t{duration.minutes} * 60 + duration.seconds;
  } else if (start.is_date) {
    length.days = 1;
  }
  return length;
}

// One start of an event: where it is on the wall clock, and its own end when it has one (an RDATE period).
struct Start {
  FileTime time;
  std::optional<int64_t> end;
};

std::optional<int64_t> end_of(const Start& start, int64_t start_instant, const Length& length) {
  if (start.end) return std::max(*start.end, start_instant);
  const int64_t days_end =
      length.days == 0 ? start_instant : instant_of(start.time.zone, start.time.wall + length.days * SECONDS_PER_DAY);
  int64_t end;
  if (__builtin_add_overflow(days_end, length.seconds, &end)) return std::nullopt;
  return end;
}

// What every occurrence of one event shares.
Event describe(const FileContext& context, icalcomponent* component) {
  Event event;
  event.calendar_item_external_identifier = text_property(context, component, ICAL_UID_PROPERTY);
  if (event.calendar_item_external_identifier && event.calendar_item_external_identifier->empty()) {
    event.calendar_item_external_identifier.reset();
  }
  event.title = text_property(context, component, ICAL_SUMMARY_PROPERTY);
  event.location = text_property(context, component, ICAL_LOCATION_PROPERTY);
  event.notes = text_property(context, component, ICAL_DESCRIPTION_PROPERTY);
  event.url = text_property(context, component, ICAL_URL_PROPERTY);
  if (event.url && event.url->empty()) event.url.reset();
  event.status = status_of(component);
  event.attendees = attendees_of(component, context.current_user_address);
  return event;
}

bool overlaps(int64_t start, int64_t end, double window_start, double window_end) {
  double s = static_cast<double>(start), e = static_cast<double>(end);
  if (!(s < window_end)) return false;
  return e > window_start || (start == end && s >= window_start);
}

// UNTIL in the wall-clock terms the rule steps through: a UTC UNTIL is read in the event's zone, a date
// UNTIL of a timed event ends with its day.
std::optional<int64_t> until_wall_of(const icalrecurrencetype& rule, const FileTime& start) {
  if (icaltime_is_null_time(rule.until)) return std::nullopt;
  int64_t wall = wall_seconds_of(rule.until);
  if (icaltime_is_utc(rule.until)) {
    wall = wall_seconds_at(start.zone, wall);
  } else if (rule.until.is_date && !start.is_date) {
    wall += SECONDS_PER_DAY - 1;
  }
  return wall;
}

// The starts whose occurrences a listing may show, [from, to] as instants, and the same bounds on the wall
// clock of the event's zone: a wall-clock time well inside or outside them is judged without being placed
// in its zone, and only one within an offset change of a bound is placed. The wall-clock bounds are worked
// out when first asked for: most events have no rule.
class ShownStarts {
 public:
  ShownStarts(const Zone& zone, double from, double to) : zone_(zone), from_(clamp_wall(from)), to_(clamp_wall(to)) {}

  bool shows_instant(int64_t at) const { return at >= from_ && at <= to_; }
  bool shows_wall(int64_t wall) const {
    if (!bands_) bands_.emplace(band(from_), band(to_));
    const auto& [from_band, to_band] = *bands_;
    if (wall < from_band.first || wall > to_band.second) return false;
    if (wall >= from_band.second && wall < to_band.first) return true;
    return shows_instant(instant_of(zone_, wall));
  }

 private:
  // The wall-clock times that may fall on either side of instant `at`: between its wall-clock time under
  // the zone's offset a day before and a day after (no zone changes its offset twice in two days).
  std::pair<int64_t, int64_t> band(int64_t at) const {
    const int64_t before = wall_seconds_at(zone_, at - SECONDS_PER_DAY) - (at - SECONDS_PER_DAY);
    const int64_t after = wall_seconds_at(zone_, at + SECONDS_PER_DAY) - (at + SECONDS_PER_DAY);
    return {at + std::min(before, after), at + std::max(before, after)};
  }

  Zone zone_;
  int64_t from_, to_;
  mutable std::optional<std::pair<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>>> bands_;
};

// Adds the starts of one event's rules, RDATEs and EXDATEs that may begin in [from, to) (instants); a
// start given twice counts once. Only the starts `shown` accepts are kept, and only they count towards
// the limit on one event's occurrences. False when the file's budget ran out; the starts found before stay.
bool add_recurrences(FileContext& context, icalcomponent* event, const FileTime& start, double from, double to,
                     const ShownStarts& shown, std::map<int64_t, Start>& starts) {
  const int64_t from_wall = clamp_wall(from) - SECONDS_PER_DAY, to_wall = clamp_wall(to) + SECONDS_PER_DAY;
  auto add = [&](int64_t wall) {
    FileTime time{wall, start.is_date, start.zone};
    starts.emplace(time.instant(), Start{time, std::nullopt});
  };
  for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_X_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(event, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(property);
    if (name == nullptr || !ascii_equal_ignoring_case(name, RULE_PROPERTY)) continue;
    const std::string* written = referenced_value(context.prepared, icalproperty_get_value_as_string(property));
    if (written == nullptr) continue;
    if (!context.budget.charge(rule_parsing_cost(*written))) {
      context.reached(Shortfall::WORK);
      break;
    }
    icalrecurrencetype rule = icalrecurrencetype_from_string(written->c_str());
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    std::optional<int64_t> until = until_wall_of(rule, start);
    std::vector<int64_t> walls;
    // The start, already among the starts, is normally the rule's first occurrence too.
    std::size_t room = MAX_OCCURRENCES_PER_EVENT + 1 - std::min(starts.size(), MAX_OCCURRENCES_PER_EVENT + 1);
    Shortfall shortfall = expand_rule(rule, start.wall, start.is_date, from_wall, to_wall, until, context.budget, room,
                                      [&](int64_t wall) { return shown.shows_wall(wall); }, walls);
    for (int64_t wall : walls) {
      if (!context.budget.charge(UNITS_PER_LISTED_OCCURRENCE)) {
        shortfall = Shortfall::WORK;
        break;
      }
      add(wall);
    }
    context.reached(shortfall);
    // The exceptions below still apply to what was found.
    if (shortfall == Shortfall::WORK) break;
  }

  // Dates the window cannot show are passed over: only those that may be listed count towards the limit on
  // one event's occurrences.
  auto reaches = [&](int64_t at) { return shown.shows_instant(at); };
  for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    if (!context.budget.charge(UNITS_PER_LISTED_OCCURRENCE)) {
      context.reached(Shortfall::WORK);
      break;
    }
    icalvalue* value = icalproperty_get_value(property);
    if (value == nullptr) continue;
    icaldatetimeperiodtype date = icalvalue_get_datetimeperiod(value);
    if (!icaltime_is_null_time(date.time)) {
      if (std::optional<FileTime> time = time_of(context, property, date.time)) {
        const int64_t at = time->instant();
        if (!reaches(at) || starts.count(at) != 0) continue;
        if (starts.size() >= MAX_OCCURRENCES_PER_EVENT) {
          context.reached(Shortfall::OCCURRENCES);
          break;
        }
        starts.emplace(at, Start{*time, std::nullopt});
      }
      continue;
    }
    // A period ends where it says, or after its own duration, whatever DTEND or DURATION give.
    std::optional<FileTime> time = time_of(context, property, date.period.start);
    if (!time) continue;
    int64_t at = time->instant();
    std::optional<int64_t> end;
    if (!icaltime_is_null_time(date.period.end)) {
      if (std::optional<FileTime> until = time_of(context, property, date.period.end)) end = until->instant();
    } else if (!date.period.duration.is_neg) {
      end = at + icaldurationtype_as_int(date.period.duration);
    }
    if (!end || static_cast<double>(at) > to || (static_cast<double>(*end) < from && !reaches(at))) continue;
    if (starts.count(at) == 0 && starts.size() >= MAX_OCCURRENCES_PER_EVENT) {
      context.reached(Shortfall::OCCURRENCES);
      break;
    }
    starts.insert_or_assign(at, Start{*time, end});
  }

  for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    if (std::optional<FileTime> time = property_time(context, property)) starts.erase(time->instant());
  }
  return !context.budget.spent();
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

// One copy of an event as the file holds it. Invitations are revised by saving a new copy: the copy with
// the higher SEQUENCE is current, then the one with the later DTSTAMP, then the first in the file.
struct Revision {
  icalcomponent* component = nullptr;
  int64_t sequence = 0;
  std::optional<int64_t> stamp;

  bool newer_than(const Revision& other) const {
    if (sequence != other.sequence) return sequence > other.sequence;
    return stamp.value_or(INT64_MIN) > other.stamp.value_or(INT64_MIN);
  }
};

Revision revision_of(FileContext& context, icalcomponent* component) {
  Revision revision;
  revision.component = component;
  if (icalproperty* sequence = icalcomponent_get_first_property(component, ICAL_SEQUENCE_PROPERTY)) {
    revision.sequence = icalproperty_get_sequence(sequence);
  }
  if (std::optional<FileTime> stamp = first_time(context, component, ICAL_DTSTAMP_PROPERTY)) {
    revision.stamp = stamp->instant();
  }
  return revision;
}

void keep_newest(std::optional<Revision>& kept, const Revision& candidate) {
  if (!kept || candidate.newer_than(*kept)) kept = candidate;
}

// An occurrence moved or changed by a copy with RECURRENCE-ID; with RANGE=THISANDFUTURE every later
// occurrence takes the change too.
struct Override {
  std::optional<Revision> revision;
  int64_t original = 0;
  bool this_and_future = false;
  FileTime start;
  int64_t start_instant = 0;
  int64_t end_instant = 0;
  // How far the change moves an occurrence on the wall clock of its new start's zone, so that a later
  // occurrence moved across a daylight-saving change keeps the new wall-clock time.
  int64_t wall_shift = 0;
};

struct Group {
  std::optional<Revision> master;
  std::map<int64_t, Override> overrides;  // by the instant they replace
};

// The fields one component gives its occurrences, read when its first occurrence in the window is found.
class SharedFields {
 public:
  SharedFields(const FileContext& context, icalcomponent* component, bool all_day, std::size_t group)
      : context_(context), component_(component), all_day_(all_day), group_(group) {}

  void add(int64_t start, int64_t end, double window_start, double window_end, IcsListing& out) {
    if (!overlaps(start, end, window_start, window_end)) return;
    if (!index_) {
      index_ = out.events.size();
      IcsOccurrence& first = out.events.emplace_back(IcsOccurrence{describe(context_, component_), group_});
      first.event.is_all_day = all_day_;
      first.event.start_date = static_cast<double>(start);
      first.event.end_date = static_cast<double>(end);
    }
    out.occurrences.push_back(Occurrence{static_cast<double>(start), static_cast<double>(end), *index_});
  }

 private:
  const FileContext& context_;
  icalcomponent* component_;
  bool all_day_;
  std::size_t group_;
  std::optional<std::size_t> index_;
};

// The occurrences of one event in the window. False when the file's budget ran out.
bool add_group(FileContext& context, const Group& group, std::size_t index, double window_start, double window_end,
               IcsListing& out) {
  std::vector<const Override*> future;
  int64_t latest_shift = 0, earliest_shift = 0, longest = 0;
  for (const auto& [original, change] : group.overrides) {
    if (!change.this_and_future) continue;
    future.push_back(&change);
    int64_t shift = change.start_instant - original;
    latest_shift = std::max(latest_shift, shift);
    earliest_shift = std::min(earliest_shift, shift);
    longest = std::max(longest, change.end_instant - change.start_instant);
  }

  if (group.master) {
    icalcomponent* master = group.master->component;
    std::optional<FileTime> start = first_time(context, master, ICAL_DTSTART_PROPERTY);
    if (start) {
      int64_t start_instant = start->instant();
      Length length = length_of(context, master, *start, start_instant);
      // An occurrence overlaps the window only if it starts at most this long before the window's start:
      // its length, where days of the wall clock may be up to a day longer in elapsed time. Rules are
      // stepped through from further out still, for the wall clock's distance from the instants.
      const double longest_elapsed = static_cast<double>(std::max(length.seconds, longest)) +
                                     static_cast<double>(SECONDS_PER_DAY) *
                                         static_cast<double>(length.days + (length.days > 0 ? 1 : 0));
      const double reach =
          static_cast<double>(std::max(length.seconds, longest)) + 86400.0 * static_cast<double>(length.days + 2);
      // Moved occurrences may come from up to a day further out than their shift in elapsed time says.
      const double moved = future.empty() ? 0.0 : 86400.0;
      const ShownStarts shown(start->zone, window_start - longest_elapsed - static_cast<double>(latest_shift) - moved,
                              window_end - static_cast<double>(earliest_shift) + moved);
      std::map<int64_t, Start> starts;
      starts.emplace(start_instant, Start{*start, std::nullopt});
      // Whatever the budget allowed is listed, also when it ran out on the way.
      add_recurrences(context, master, *start, window_start - reach - static_cast<double>(latest_shift),
                      window_end - static_cast<double>(earliest_shift) + moved, shown, starts);
      SharedFields shared(context, master, start->is_date, index);
      std::vector<SharedFields> changed;
      for (const Override* change : future) {
        changed.emplace_back(context, change->revision->component, change->start.is_date, index);
      }
      for (const auto& [at, occurrence] : starts) {
        if (group.overrides.count(at) != 0) continue;
        // The latest THISANDFUTURE change from before this occurrence, if any.
        // `future` is in order of `original` (the overrides' map order): a search, not a scan per start.
        const auto after = std::lower_bound(future.begin(), future.end(), at,
                                            [](const Override* change, int64_t t) { return change->original < t; });
        const std::size_t which =
            after == future.begin() ? future.size() : static_cast<std::size_t>(after - future.begin()) - 1;
        if (which == future.size()) {
          std::optional<int64_t> end = end_of(occurrence, at, length);
          if (end) shared.add(at, *end, window_start, window_end, out);
          continue;
        }
        const Override& change = *future[which];
        int64_t moved = instant_of(change.start.zone, wall_seconds_at(change.start.zone, at) + change.wall_shift);
        changed[which].add(moved, moved + (change.end_instant - change.start_instant), window_start, window_end, out);
      }
    }
  }
  for (const auto& [original, change] : group.overrides) {
    SharedFields(context, change.revision->component, change.start.is_date, index)
        .add(change.start_instant, change.end_instant, window_start, window_end, out);
  }
  return !context.budget.spent();
}

}  // namespace

IcsListing read_ics_listing(std::string_view text, double window_start, double window_end,
                            std::string_view current_user_address, ZoneCache& zones, uint64_t work_units) {
  IcsListing out;
  if (text.size() > MAX_CALENDAR_FILE_BYTES || !(window_start <= window_end)) return out;
  WorkBudget budget(work_units);
  // Parsing takes time in proportion to the text, and so takes its part of the file's work first.
  if (!budget.charge(text.size() / BYTES_PER_WORK_UNIT)) {
    out.limit = std::to_string(work_units) + " units of work";
    out.work_used = budget.used();
    return out;
  }
  std::optional<PreparedCalendarText> prepared = prepare_calendar_text(text);
  // Text values are references by now: the commas left separate values libical parses one by one.
  if (!prepared ||
      !budget.charge(prepared->lines * UNITS_PER_PARSED_LINE +
                     static_cast<uint64_t>(std::count(prepared->parser_text.begin(), prepared->parser_text.end(), ',')) *
                         UNITS_PER_PARSED_VALUE)) {
    if (budget.spent()) out.limit = std::to_string(work_units) + " units of work";
    out.not_calendar = !prepared;
    out.work_used = budget.used();
    return out;
  }
  out.work_used = budget.used();
  icalerror_set_errors_are_fatal(0);
  std::unique_ptr<icalcomponent, ComponentFree> root(icalparser_parse_string(prepared->parser_text.c_str()));
  if (!root) {
    out.not_calendar = true;
    return out;
  }

  FileContext context{*prepared, {}, zones, budget, current_user_address, {}};
  for (const std::string& zone_text : prepared->time_zones) {
    const ZoneCache::Definition& definition = zones.definition(zone_text, budget);
    if (!definition.tzid.empty()) context.file_zones.emplace(definition.tzid, definition.zone);
  }

  std::vector<icalcomponent*> events;
  collect_events(root.get(), 0, events);

  // Group the components by UID: the current copy of the event (no RECURRENCE-ID) and the current copy of
  // each occurrence it has replaced.
  std::vector<Group> groups;
  std::map<std::string, std::size_t> by_uid;
  for (icalcomponent* event : events) {
    std::optional<std::string> uid = text_property(context, event, ICAL_UID_PROPERTY);
    std::size_t index;
    auto found = uid && !uid->empty() ? by_uid.find(*uid) : by_uid.end();
    if (found != by_uid.end()) {
      index = found->second;
    } else {
      index = groups.size();
      groups.emplace_back();
      if (uid && !uid->empty()) by_uid.emplace(*uid, index);
    }
    Revision revision = revision_of(context, event);
    icalproperty* recurrence_id = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
    if (recurrence_id == nullptr) {
      keep_newest(groups[index].master, revision);
      continue;
    }
    std::optional<FileTime> original = property_time(context, recurrence_id);
    std::optional<FileTime> start = first_time(context, event, ICAL_DTSTART_PROPERTY);
    if (!original || !start) continue;
    Override candidate;
    candidate.original = original->instant();
    Override& kept = groups[index].overrides.try_emplace(candidate.original, candidate).first->second;
    if (kept.revision && !revision.newer_than(*kept.revision)) continue;
    kept.revision = revision;
    icalparameter* range = icalproperty_get_first_parameter(recurrence_id, ICAL_RANGE_PARAMETER);
    kept.this_and_future = range != nullptr && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
    kept.start = *start;
    kept.start_instant = start->instant();
    kept.wall_shift = start->wall - wall_seconds_at(start->zone, kept.original);
    Length length = length_of(context, event, *start, kept.start_instant);
    Start own{*start, std::nullopt};
    kept.end_instant = end_of(own, kept.start_instant, length).value_or(kept.start_instant);
  }

  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!add_group(context, groups[g], g, window_start, window_end, out)) break;
  }
  std::stable_sort(out.occurrences.begin(), out.occurrences.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.start_date < b.start_date; });
  if (budget.spent()) context.reached(Shortfall::WORK);
  out.limit = std::move(context.limit);
  out.work_used = budget.used();
  return out;
}

IcsReading read_ics_file(std::string_view text, double window_start, double window_end,
                         std::string_view current_user_address, ZoneCache& zones, uint64_t work_units) {
  IcsListing listing = read_ics_listing(text, window_start, window_end, current_user_address, zones, work_units);
  IcsReading reading;
  reading.occurrences.reserve(listing.occurrences.size());
  for (const Occurrence& occurrence : listing.occurrences) {
    IcsOccurrence& one = reading.occurrences.emplace_back(listing.events[occurrence.event]);
    one.event.start_date = occurrence.start_date;
    one.event.end_date = occurrence.end_date;
  }
  reading.limit = std::move(listing.limit);
  return reading;
}

std::vector<IcsOccurrence> read_ics_occurrences(std::string_view text, double window_start, double window_end,
                                                std::string_view current_user_address, ZoneCache& zones) {
  return read_ics_file(text, window_start, window_end, current_user_address, zones).occurrences;
}

std::vector<IcsOccurrence> read_ics_occurrences(std::string_view text, double window_start, double window_end,
                                                std::string_view current_user_address) {
  ZoneCache zones;
  return read_ics_occurrences(text, window_start, window_end, current_user_address, zones);
}

}  // namespace pellora::platform::eventkit
