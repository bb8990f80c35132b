#include "platform/eventkit/time_zones.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

namespace pellora::platform::eventkit {
namespace {

constexpr int64_t DAY = 86400;
// The Gregorian calendar repeats itself every 400 years, weekdays included.
constexpr int64_t GREGORIAN_CYCLE_SECONDS = 146097 * DAY;
// libical works a zone's changes out from its first year up to the year asked for, and stops at 2582;
// later instants are moved back by whole 400-year cycles, where rule-based zones give the same offsets.
constexpr int64_t LATEST_ZONE_INSTANT = 7258118400;     // 2200-01-01
constexpr int64_t EARLIEST_ZONE_INSTANT = -62135596800;  // 0001-01-01

// Bounds of one VTIMEZONE that libical is asked to work out. Real definitions have two observances with
// yearly rules, or some hundred with single dates for the history of a zone.
constexpr std::size_t MAX_OBSERVANCES = 1000;
constexpr std::size_t MAX_RULE_OBSERVANCES = 16;
constexpr std::size_t MAX_ZONE_DATES = 10000;

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  int64_t y = year - (month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t year_of_era = y - era * 400;
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

int offset_at(const Zone& zone, int64_t instant) {
  switch (zone.kind) {
    case Zone::UTC: return 0;
    case Zone::FLOATING: {
      std::time_t seconds = static_cast<std::time_t>(instant);
      std::tm local{};
      if (localtime_r(&seconds, &local) == nullptr) return 0;
      return static_cast<int>(local.tm_gmtoff);
    }
    case Zone::DEFINED: break;
  }
  if (instant >= LATEST_ZONE_INSTANT) {
    instant -= (floor_div(instant - LATEST_ZONE_INSTANT, GREGORIAN_CYCLE_SECONDS) + 1) * GREGORIAN_CYCLE_SECONDS;
  } else if (instant < EARLIEST_ZONE_INSTANT) {
    instant += (floor_div(EARLIEST_ZONE_INSTANT - instant - 1, GREGORIAN_CYCLE_SECONDS) + 1) * GREGORIAN_CYCLE_SECONDS;
  }
  icaltimetype utc = wall_time_of(instant, false);
  utc.zone = icaltimezone_get_utc_timezone();
  int is_daylight = 0;
  return icaltimezone_get_utc_offset_of_utc_time(zone.definition, &utc, &is_daylight);
}

int year_of(double instant) {
  if (!std::isfinite(instant)) return instant < 0 ? 1900 : 2200;
  double clamped = std::clamp(instant, -2208988800.0, 7258118400.0);
  return wall_time_of(static_cast<int64_t>(clamped), true).year;
}

bool short_list(const short* values, std::size_t limit) {
  std::size_t count = 0;
  while (count <= limit && values[count] != ICAL_RECURRENCE_ARRAY_MAX) ++count;
  return count <= limit;
}

bool empty_list(const short* values) { return values[0] == ICAL_RECURRENCE_ARRAY_MAX; }

// Whether libical can work the observances of `zone` out in bounded time and space: yearly rules that name
// at most one month and a week's worth of days, and a bounded number of single dates.
bool is_bounded_definition(icalcomponent* zone) {
  std::size_t observances = 0, rules = 0, dates = 0;
  for (icalcomponent* observance = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); observance != nullptr;
       observance = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    icalcomponent_kind kind = icalcomponent_isa(observance);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    if (++observances > MAX_OBSERVANCES) return false;
    for (icalproperty* property = icalcomponent_get_first_property(observance, ICAL_RRULE_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(observance, ICAL_RRULE_PROPERTY)) {
      if (++rules > MAX_RULE_OBSERVANCES) return false;
      icalrecurrencetype rule = icalproperty_get_rrule(property);
      if (rule.freq != ICAL_YEARLY_RECURRENCE) return false;
      if (!empty_list(rule.by_second) || !empty_list(rule.by_minute) || !empty_list(rule.by_hour) ||
          !empty_list(rule.by_year_day) || !empty_list(rule.by_week_no) || !empty_list(rule.by_set_pos)) {
        return false;
      }
      if (!short_list(rule.by_month, 1) || !short_list(rule.by_day, 7) || !short_list(rule.by_month_day, 7)) {
        return false;
      }
    }
    for (icalproperty* property = icalcomponent_get_first_property(observance, ICAL_RDATE_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(observance, ICAL_RDATE_PROPERTY)) {
      if (++dates > MAX_ZONE_DATES) return false;
    }
  }
  return observances > 0;
}

// Whether two zones give the same offsets at every instant of the given years: the same offset at every
// midnight UTC, and where the offset changes between two midnights, the change at the same second.
bool agree(const Zone& a, const Zone& b, int first_year, int last_year) {
  int64_t from = days_from_civil(first_year, 1, 1) * DAY;
  int64_t to = days_from_civil(int64_t{last_year} + 1, 1, 1) * DAY;
  int previous_a = offset_at(a, from);
  if (previous_a != offset_at(b, from)) return false;
  for (int64_t at = from + DAY; at <= to; at += DAY) {
    int now_a = offset_at(a, at), now_b = offset_at(b, at);
    if (now_a != now_b) return false;
    if (now_a != previous_a) {
      // The first second of the new offset, found in each zone by halving the day.
      auto change = [&](const Zone& zone) {
        int64_t low = at - DAY, high = at;
        while (high - low > 1) {
          int64_t middle = low + (high - low) / 2;
          (offset_at(zone, middle) == now_a ? high : low) = middle;
        }
        return high;
      };
      if (change(a) != change(b)) return false;
    }
    previous_a = now_a;
  }
  return true;
}

}  // namespace

int64_t wall_seconds_of(const icaltimetype& time) {
  int64_t seconds = days_from_civil(time.year, time.month, time.day) * DAY;
  if (!time.is_date) seconds += int64_t{time.hour} * 3600 + int64_t{time.minute} * 60 + time.second;
  return seconds;
}

icaltimetype wall_time_of(int64_t wall_seconds, bool is_date) {
  int64_t days = floor_div(wall_seconds, DAY);
  int64_t rest = wall_seconds - days * DAY;
  // Civil date from days since 1970 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t day_of_era = z - era * 146097;
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t mp = (5 * day_of_year + 2) / 153;
  int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  icaltimetype time = icaltime_null_time();
  time.year = static_cast<int>(year);
  time.month = static_cast<int>(month);
  time.day = static_cast<int>(day);
  time.is_date = is_date ? 1 : 0;
  if (!is_date) {
    time.hour = static_cast<int>(rest / 3600);
    time.minute = static_cast<int>(rest / 60 % 60);
    time.second = static_cast<int>(rest % 60);
  }
  return time;
}

int64_t instant_of(const Zone& zone, int64_t wall_seconds) {
  if (zone.kind == Zone::UTC) return wall_seconds;
  // The offsets a day before and a day after; no zone changes its offset twice within two days.
  int before = offset_at(zone, wall_seconds - DAY);
  int after = offset_at(zone, wall_seconds + DAY);
  if (before == after) return wall_seconds - before;
  int64_t early = wall_seconds - before, late = wall_seconds - after;
  bool early_holds = offset_at(zone, early) == before;
  bool late_holds = offset_at(zone, late) == after;
  if (early_holds && late_holds) return std::min(early, late);
  if (late_holds) return late;
  return early;  // occurs before the change, or falls in its gap
}

int64_t wall_seconds_at(const Zone& zone, int64_t instant) { return instant + offset_at(zone, instant); }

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

std::optional<Zone> system_zone(std::string_view name) {
  if (!is_plain_zone_name(name)) return std::nullopt;
  std::string terminated(name);
  icaltimezone* zone = icaltimezone_get_builtin_timezone(terminated.c_str());
  if (zone == nullptr) return std::nullopt;
  if (zone == icaltimezone_get_utc_timezone()) return Zone{Zone::UTC, nullptr};
  return Zone{Zone::DEFINED, zone};
}

ZoneCache::ZoneCache(double window_start, double window_end)
    : first_year_(year_of(window_start) - 1), last_year_(year_of(window_end) + 1) {
  last_year_ = std::max(last_year_, first_year_);
}

ZoneCache::~ZoneCache() {
  for (icaltimezone* zone : owned_) icaltimezone_free(zone, 1);
}

const ZoneCache::Definition& ZoneCache::definition(const std::string& text) {
  auto found = definitions_.find(text);
  if (found != definitions_.end()) return found->second;
  Definition definition;
  definition.zone = read_definition(text, definition.tzid);
  return definitions_.emplace(text, std::move(definition)).first->second;
}

std::optional<Zone> ZoneCache::read_definition(const std::string& text, std::string& tzid) {
  std::unique_ptr<icalcomponent, ComponentFree> component(icalparser_parse_string(text.c_str()));
  if (!component || icalcomponent_isa(component.get()) != ICAL_VTIMEZONE_COMPONENT) return std::nullopt;
  icalproperty* id = icalcomponent_get_first_property(component.get(), ICAL_TZID_PROPERTY);
  const char* name = id != nullptr ? icalproperty_get_tzid(id) : nullptr;
  if (name == nullptr || *name == '\0') return std::nullopt;
  tzid = name;
  std::optional<Zone> system = system_zone(tzid);
  if (!is_bounded_definition(component.get())) return system;
  icaltimezone* zone = icaltimezone_new();
  if (zone == nullptr) return system;
  if (!icaltimezone_set_component(zone, component.get())) {
    icaltimezone_free(zone, 1);
    return system;
  }
  component.release();  // the zone owns it now
  owned_.push_back(zone);
  Zone defined{Zone::DEFINED, zone};
  if (system && agree(defined, *system, first_year_, last_year_)) return system;
  return defined;
}

}  // namespace pellora::platform::eventkit
