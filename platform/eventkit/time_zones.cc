#include "platform/eventkit/time_zones.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <ctime>
#include <utility>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "base/civil_date.h"
#include "platform/eventkit/ics_lines.h"
#include "platform/eventkit/recurrence.h"

namespace pellora::platform::eventkit {
namespace {

// The Gregorian calendar repeats itself every 400 years, weekdays included.
constexpr int64_t CYCLE_YEARS = 400;
constexpr int64_t GREGORIAN_CYCLE_SECONDS = 146097 * SECONDS_PER_DAY;
// libical works a system zone's changes out from its first year up to the year asked for, and stops at
// 2582; later instants are moved back by whole 400-year cycles, where rule-based zones give the same
// offsets.
constexpr int64_t LATEST_ZONE_INSTANT = 7258118400;     // 2200-01-01
constexpr int64_t EARLIEST_ZONE_INSTANT = -62135596800;  // 0001-01-01

// Bounds of one VTIMEZONE. Real definitions have two observances with yearly rules, or the whole history
// of a zone: some hundred observances with single dates and dozens of yearly rules that ended (Europe/London
// from 1847 has 85 observances and 28 yearly rules). A rule that ends is worked out into single dates when
// it is read, so only the rules still running are looked at for each instant asked about.
constexpr std::size_t MAX_OBSERVANCES = 1000;
constexpr std::size_t MAX_RUNNING_RULES = 16;
constexpr std::size_t MAX_ZONE_DATES = 20000;
// Years an ended rule may be worked through when it is read, over all its rules; a rule beyond that stays
// a rule.
constexpr int64_t MAX_RULE_YEARS_WORKED = 20000;
// Offsets beyond a day are no zone's; within it, no zone changes its offset twice in two days.
constexpr int MAX_OFFSET_SECONDS = 86400 - 1;

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};

int64_t year_of_instant(int64_t instant) { return civil_from_days(floor_div(instant, SECONDS_PER_DAY)).year; }

// A year's days of the week and months, and so what a yearly pattern gives in it, depend only on whether it
// is a leap year and on the weekday it starts with: one of 14 kinds.
int year_kind(int64_t year) {
  return (is_leap_year(year) ? 7 : 0) + static_cast<int>(weekday_from_days(days_from_civil(year, 1, 1)));
}

std::size_t list_length(const short* values, std::size_t limit) {
  std::size_t count = 0;
  while (count <= limit && values[count] != ICAL_RECURRENCE_ARRAY_MAX) ++count;
  return count;
}

// The date-time of a property as written, or none.
std::optional<icaltimetype> time_value(icalproperty* property) {
  if (property == nullptr) return std::nullopt;
  icalvalue* value = icalproperty_get_value(property);
  if (value == nullptr) return std::nullopt;
  icaltimetype time = icalvalue_get_datetimedate(value);
  if (!is_readable_time(time)) return std::nullopt;
  return time;
}

std::optional<int> offset_value(icalcomponent* observance, icalproperty_kind kind) {
  icalproperty* property = icalcomponent_get_first_property(observance, kind);
  if (property == nullptr) return std::nullopt;
  int offset = kind == ICAL_TZOFFSETFROM_PROPERTY ? icalproperty_get_tzoffsetfrom(property)
                                                   : icalproperty_get_tzoffsetto(property);
  if (std::abs(offset) > MAX_OFFSET_SECONDS) return std::nullopt;
  return offset;
}

bool is_observance(icalcomponent* component) {
  icalcomponent_kind kind = icalcomponent_isa(component);
  return kind == ICAL_XSTANDARD_COMPONENT || kind == ICAL_XDAYLIGHT_COMPONENT;
}

}  // namespace

// The offsets of one VTIMEZONE. Single dates (each observance's DTSTART and RDATEs) are kept sorted; each
// yearly rule gives its changes of a year when that year is first asked about.
class ZoneRules {
 public:
  // None when the definition has a shape that is not worked out here (see ZoneCache::definition). Reading
  // charges `budget` for the observances and the years of ended rules worked out.
  static std::unique_ptr<ZoneRules> read(icalcomponent* zone, WorkBudget& budget);
  static std::unique_ptr<ZoneRules> fixed(int offset) {
    auto rules = std::make_unique<ZoneRules>();
    rules->initial_ = offset;
    return rules;
  }

  int offset_at(int64_t instant) const;

 private:
  struct Change {
    int64_t at;
    int after;
  };

  // A yearly rule as zone definitions write it: one month (or none), days of the week with or without
  // a position, days of the month; the time of day is DTSTART's.
  struct YearlyRule {
    int64_t start_wall = 0;
    int64_t start_year = 0;
    int before = 0;
    int after = 0;
    std::optional<YearlyPattern> pattern;  // what the rule gives in a year, as events' rules are expanded
    std::optional<int64_t> until;  // an instant when `until_is_instant`, else a wall-clock time
    bool until_is_instant = false;
    int64_t count = 0;  // 0 when the rule has no COUNT
    int64_t last_year = INT64_MAX;
    // For COUNT: how many changes the rule gives in its first year, and in a year of each kind after it.
    int64_t first_year_count = 0;
    std::array<int64_t, 14> kind_counts{};  // changes in a year of each kind (year_kind)
    int64_t per_cycle = 0;  // changes in 400 years
    mutable std::map<int64_t, std::vector<int64_t>> years;  // the instants of the changes of a year
    // The last change up to the end of a year, for years already looked back from.
    mutable std::map<int64_t, std::optional<int64_t>> latest_through_year;

    std::vector<int64_t> pattern_walls(int64_t year) const;
    std::vector<int64_t> walls_of_first_year() const;
    void count_cycle();
    int64_t changes_in_cycle_years(int64_t years) const;
    int64_t changes_before(int64_t year) const;
    const std::vector<int64_t>& changes_in(int64_t year) const;
    std::optional<int64_t> latest_through(int64_t year) const;
    std::optional<int64_t> latest_at_or_before(int64_t instant) const;
  };

  static std::optional<YearlyRule> read_rule(const icalrecurrencetype& rule, const icaltimetype& start, int before,
                                             int after);

  std::vector<Change> dates_;  // by instant
  std::vector<YearlyRule> rules_;
  int initial_ = 0;  // the offset before the first change
};

// The wall-clock times of the rule's pattern in `year`, ascending, before DTSTART, UNTIL and COUNT apply.
std::vector<int64_t> ZoneRules::YearlyRule::pattern_walls(int64_t year) const { return pattern->walls_in(year); }

// The first year holds DTSTART, which always counts as a change, and the pattern's times after it.
std::vector<int64_t> ZoneRules::YearlyRule::walls_of_first_year() const {
  std::vector<int64_t> walls{start_wall};
  for (int64_t wall : pattern_walls(start_year)) {
    if (wall > start_wall) walls.push_back(wall);
  }
  return walls;
}

void ZoneRules::YearlyRule::count_cycle() {
  kind_counts.fill(-1);
  per_cycle = 0;
  for (int64_t year = start_year + 1; year <= start_year + CYCLE_YEARS; ++year) {
    int64_t& count = kind_counts[year_kind(year)];
    if (count < 0) count = static_cast<int64_t>(pattern_walls(year).size());
    per_cycle += count;
  }
  // A pattern that never occurs (30 February) gives only DTSTART.
  if (per_cycle == 0) last_year = start_year;
}

// Changes in the first `years` (below 400) of the years after the first.
int64_t ZoneRules::YearlyRule::changes_in_cycle_years(int64_t years) const {
  int64_t changes = 0;
  for (int64_t year = start_year + 1; year <= start_year + years; ++year) changes += kind_counts[year_kind(year)];
  return changes;
}

// Changes the rule gives before `year`, by whole 400-year cycles and a rest; for rules with COUNT.
int64_t ZoneRules::YearlyRule::changes_before(int64_t year) const {
  if (year <= start_year) return 0;
  const int64_t after_first = year - start_year - 1;
  // COUNT is an int, so this stays far from overflowing.
  const int64_t cycles = std::min<int64_t>(after_first / CYCLE_YEARS, INT32_MAX);
  return first_year_count + cycles * per_cycle + changes_in_cycle_years(after_first % CYCLE_YEARS);
}

const std::vector<int64_t>& ZoneRules::YearlyRule::changes_in(int64_t year) const {
  auto found = years.find(year);
  if (found != years.end()) return found->second;
  std::vector<int64_t> instants;
  if (year >= start_year && year <= last_year) {
    std::vector<int64_t> walls = year == start_year ? walls_of_first_year() : pattern_walls(year);
    if (count > 0) {
      const int64_t left = std::max<int64_t>(0, count - changes_before(year));
      if (static_cast<int64_t>(walls.size()) > left) walls.resize(static_cast<std::size_t>(left));
    }
    for (int64_t wall : walls) {
      const int64_t at = wall - before;
      if (until && (until_is_instant ? at : wall) > *until) break;
      instants.push_back(at);
    }
  }
  return years.emplace(year, std::move(instants)).first->second;
}

// Every pattern that occurs at all occurs within any 400 consecutive years, so looking back further finds
// nothing; years of a kind the pattern skips are passed over without working them out, and what each
// year looked back from gives is kept, so a rule that skips years costs each year once.
std::optional<int64_t> ZoneRules::YearlyRule::latest_through(int64_t year) const {
  year = std::min(year, last_year);
  std::vector<int64_t> looked;
  std::optional<int64_t> latest;
  for (int64_t y = year; y >= start_year && year - y <= CYCLE_YEARS + 1; --y) {
    auto known = latest_through_year.find(y);
    if (known != latest_through_year.end()) {
      latest = known->second;
      break;
    }
    // A year of a kind the pattern never occurs in gives nothing (the first year gives DTSTART).
    if (y > start_year && kind_counts[year_kind(y)] == 0) continue;
    looked.push_back(y);
    const std::vector<int64_t>& instants = changes_in(y);
    if (!instants.empty()) {
      latest = instants.back();
      break;
    }
  }
  for (int64_t y : looked) latest_through_year.emplace(y, latest);
  return latest;
}

std::optional<int64_t> ZoneRules::YearlyRule::latest_at_or_before(int64_t instant) const {
  if (instant < start_wall - before) return std::nullopt;
  // Changes of the local years around the instant's year may fall on either side of it (offsets are below
  // a day); those of earlier years all come before it.
  const int64_t year = year_of_instant(instant) + 1;
  for (int64_t y = std::min(year, last_year); y >= year - 2 && y >= start_year; --y) {
    const std::vector<int64_t>& instants = changes_in(y);
    auto after = std::upper_bound(instants.begin(), instants.end(), instant);
    if (after != instants.begin()) return *(after - 1);
  }
  return latest_through(year - 3);
}

std::optional<ZoneRules::YearlyRule> ZoneRules::read_rule(const icalrecurrencetype& rule, const icaltimetype& start,
                                                          int before, int after) {
  if (rule.freq != ICAL_YEARLY_RECURRENCE || rule.interval > 1) return std::nullopt;
  if (listed(rule.by_second) || listed(rule.by_minute) || listed(rule.by_hour) || listed(rule.by_year_day) ||
      listed(rule.by_week_no) || listed(rule.by_set_pos)) {
    return std::nullopt;
  }
  if (list_length(rule.by_month, 1) > 1 || list_length(rule.by_day, 7) > 7 || list_length(rule.by_month_day, 7) > 7) {
    return std::nullopt;
  }
  if (listed(rule.by_month)) {
    const int month = icalrecurrencetype_month_month(rule.by_month[0]);
    if (month < 1 || month > 12 || icalrecurrencetype_month_is_leap(rule.by_month[0])) return std::nullopt;
  }
  bool plain = true;
  for_each_entry(rule.by_day, [&](short value) {
    const auto weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(value)) - 1;
    plain = plain && weekday >= 0 && weekday <= 6 && std::abs(icalrecurrencetype_day_position(value)) <= 53;
  });
  for_each_entry(rule.by_month_day, [&](short day) { plain = plain && day != 0 && std::abs(day) <= 31; });
  if (!plain) return std::nullopt;
  YearlyRule yearly;
  yearly.start_wall = wall_seconds_of(start);
  yearly.start_year = start.year;
  yearly.before = before;
  yearly.after = after;
  yearly.pattern.emplace(rule, yearly.start_wall);
  if (!icaltime_is_null_time(rule.until)) {
    yearly.until_is_instant = icaltime_is_utc(rule.until) != 0;
    yearly.until = wall_seconds_of(rule.until) + (rule.until.is_date ? SECONDS_PER_DAY - 1 : 0);
    yearly.last_year = rule.until.year + 1;
  }
  // The years of each kind the pattern occurs in, for every rule: looking back skips the others.
  yearly.count_cycle();
  if (rule.count > 0) {
    yearly.count = rule.count;
    yearly.first_year_count = static_cast<int64_t>(yearly.walls_of_first_year().size());
    // The year of the COUNT-th change, found by whole cycles and then year by year within one.
    int64_t last = yearly.start_year;
    if (yearly.count > yearly.first_year_count && yearly.per_cycle > 0) {
      const int64_t rest = yearly.count - yearly.first_year_count;
      const int64_t cycles = (rest - 1) / yearly.per_cycle;
      int64_t within = rest - cycles * yearly.per_cycle;
      int64_t year = yearly.start_year + 1;
      for (;; ++year) {
        within -= yearly.kind_counts[year_kind(year)];
        if (within <= 0) break;
      }
      last = year + cycles * CYCLE_YEARS;
    }
    yearly.last_year = std::min(yearly.last_year, last);
  }
  return yearly;
}

std::unique_ptr<ZoneRules> ZoneRules::read(icalcomponent* zone, WorkBudget& budget) {
  auto rules = std::make_unique<ZoneRules>();
  std::size_t observances = 0, dates = 0;
  int64_t years_worked = 0;
  for (icalcomponent* observance = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); observance != nullptr;
       observance = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    if (!is_observance(observance)) continue;
    if (++observances > MAX_OBSERVANCES) return nullptr;
    std::optional<int> before = offset_value(observance, ICAL_TZOFFSETFROM_PROPERTY);
    std::optional<int> after = offset_value(observance, ICAL_TZOFFSETTO_PROPERTY);
    std::optional<icaltimetype> start = time_value(icalcomponent_get_first_property(observance, ICAL_DTSTART_PROPERTY));
    if (!before || !after || !start) return nullptr;
    // DTSTART is the local time in the offset before the change.
    const int64_t start_wall = wall_seconds_of(*start);
    rules->dates_.push_back(Change{icaltime_is_utc(*start) ? start_wall : start_wall - *before, *after});
    if (!budget.charge()) return nullptr;
    for (icalproperty* property = icalcomponent_get_first_property(observance, ICAL_RRULE_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(observance, ICAL_RRULE_PROPERTY)) {
      std::optional<YearlyRule> yearly = read_rule(icalproperty_get_rrule(property), *start, *before, *after);
      if (!yearly) return nullptr;
      // DTSTART is among the single dates already.
      const int64_t years = yearly->last_year - yearly->start_year + 1;
      if (yearly->last_year != INT64_MAX && years <= MAX_RULE_YEARS_WORKED - years_worked) {
        years_worked += years;
        if (!budget.charge(static_cast<uint64_t>(years))) return nullptr;
        for (int64_t year = yearly->start_year; year <= yearly->last_year; ++year) {
          const std::vector<int64_t>& changes = yearly->changes_in(year);
          for (std::size_t i = year == yearly->start_year ? 1 : 0; i < changes.size(); ++i) {
            if (++dates > MAX_ZONE_DATES) return nullptr;
            rules->dates_.push_back(Change{changes[i], *after});
          }
          yearly->years.clear();
        }
        continue;
      }
      if (rules->rules_.size() >= MAX_RUNNING_RULES) return nullptr;
      rules->rules_.push_back(std::move(*yearly));
    }
    for (icalproperty* property = icalcomponent_get_first_property(observance, ICAL_RDATE_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(observance, ICAL_RDATE_PROPERTY)) {
      if (++dates > MAX_ZONE_DATES || !budget.charge()) return nullptr;
      icalvalue* value = icalproperty_get_value(property);
      if (value == nullptr) continue;
      icaldatetimeperiodtype date = icalvalue_get_datetimeperiod(value);
      icaltimetype time = icaltime_is_null_time(date.time) ? date.period.start : date.time;
      if (!is_readable_time(time)) continue;
      int64_t wall = wall_seconds_of(time);
      rules->dates_.push_back(Change{icaltime_is_utc(time) ? wall : wall - *before, *after});
    }
  }
  if (rules->dates_.empty()) return nullptr;
  std::stable_sort(rules->dates_.begin(), rules->dates_.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  // Before its first change a zone keeps the offset that change leaves.
  int64_t earliest = rules->dates_.front().at;
  rules->initial_ = 0;
  for (icalcomponent* observance = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); observance != nullptr;
       observance = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    if (!is_observance(observance)) continue;
    std::optional<icaltimetype> start = time_value(icalcomponent_get_first_property(observance, ICAL_DTSTART_PROPERTY));
    std::optional<int> before = offset_value(observance, ICAL_TZOFFSETFROM_PROPERTY);
    if (start && before && (icaltime_is_utc(*start) ? 0 : *before) + earliest == wall_seconds_of(*start)) {
      rules->initial_ = *before;
      break;
    }
  }
  return rules;
}

int ZoneRules::offset_at(int64_t instant) const {
  int offset = initial_;
  int64_t latest = INT64_MIN;
  auto date = std::upper_bound(dates_.begin(), dates_.end(), instant,
                               [](int64_t at, const Change& change) { return at < change.at; });
  if (date != dates_.begin()) {
    latest = (date - 1)->at;
    offset = (date - 1)->after;
  }
  for (const YearlyRule& rule : rules_) {
    std::optional<int64_t> at = rule.latest_at_or_before(instant);
    if (at && *at >= latest) {
      latest = *at;
      offset = rule.after;
    }
  }
  return offset;
}

namespace {

int offset_at(const Zone& zone, int64_t instant) {
  switch (zone.kind) {
    case Zone::UTC: return 0;
    case Zone::FLOATING: {
      std::time_t seconds = static_cast<std::time_t>(instant);
      std::tm local{};
      if (localtime_r(&seconds, &local) == nullptr) return 0;
      return static_cast<int>(local.tm_gmtoff);
    }
    case Zone::DEFINED: return zone.rules->offset_at(instant);
    case Zone::SYSTEM: break;
  }
  if (instant >= LATEST_ZONE_INSTANT) {
    instant -= (floor_div(instant - LATEST_ZONE_INSTANT, GREGORIAN_CYCLE_SECONDS) + 1) * GREGORIAN_CYCLE_SECONDS;
  } else if (instant < EARLIEST_ZONE_INSTANT) {
    instant += (floor_div(EARLIEST_ZONE_INSTANT - instant - 1, GREGORIAN_CYCLE_SECONDS) + 1) * GREGORIAN_CYCLE_SECONDS;
  }
  icaltimetype utc = wall_time_of(instant, false);
  utc.zone = icaltimezone_get_utc_timezone();
  int is_daylight = 0;
  return icaltimezone_get_utc_offset_of_utc_time(zone.system, &utc, &is_daylight);
}

// A VTIMEZONE text split into its own lines' TZID and the rest: the observances, which alone decide the
// offsets and so key the shared expansion.
struct ZoneText {
  std::string tzid;
  std::string observances;
};

ZoneText split_zone_text(std::string_view text) {
  ZoneText out;
  int depth = 0;
  while (!text.empty()) {
    std::size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    std::string_view name = line.substr(0, std::min(line.find_first_of(":;"), line.size()));
    bool begins = ascii_equal_ignoring_case(name, "BEGIN"), ends = ascii_equal_ignoring_case(name, "END");
    if (begins) ++depth;
    if (depth >= 2) {
      out.observances.append(line);
      out.observances.append("\r\n");
    } else if (depth == 1 && !begins && ascii_equal_ignoring_case(name, "TZID") && out.tzid.empty()) {
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) out.tzid = unescape_text(line.substr(colon + 1));
    }
    if (ends) --depth;
  }
  return out;
}

// The offset the latest observance changes to, for a definition that is refused: the zone's offset of
// today far more often than its first, which for a zone's whole history is that of a local mean time.
std::optional<int> latest_observance_offset(icalcomponent* zone) {
  std::optional<int> offset;
  int64_t latest = INT64_MIN;
  for (icalcomponent* observance = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); observance != nullptr;
       observance = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    if (!is_observance(observance)) continue;
    std::optional<icaltimetype> start = time_value(icalcomponent_get_first_property(observance, ICAL_DTSTART_PROPERTY));
    std::optional<int> after = offset_value(observance, ICAL_TZOFFSETTO_PROPERTY);
    if (!start || !after) continue;
    if (const int64_t wall = wall_seconds_of(*start); wall >= latest) {
      latest = wall;
      offset = after;
    }
  }
  return offset;
}

// The zone database's name for a Windows zone name ("W. Europe Standard Time"), as calendar programs on
// Windows write TZIDs; none for any other name.
std::optional<std::string> zone_name_for_windows_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString id;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(),
                                                                                 static_cast<int32_t>(name.size()))),
                                   nullptr, id, status);
  if (U_FAILURE(status) || id.isEmpty()) return std::nullopt;
  std::string out;
  id.toUTF8String(out);
  return out;
}

}  // namespace

bool is_readable_time(const icaltimetype& time) {
  if (icaltime_is_null_time(time) || time.year < 1 || time.year > 9999 || time.month < 1 || time.month > 12) {
    return false;
  }
  if (time.day < 1 || time.day > static_cast<int>(days_in_month(time.year, static_cast<unsigned>(time.month)))) {
    return false;
  }
  if (time.is_date) return true;
  return time.hour >= 0 && time.hour <= 23 && time.minute >= 0 && time.minute <= 59 && time.second >= 0 &&
         time.second <= 60;
}

int64_t wall_seconds_of(const icaltimetype& time) {
  int64_t seconds =
      days_from_civil(time.year, static_cast<unsigned>(time.month), static_cast<unsigned>(time.day)) * SECONDS_PER_DAY;
  if (!time.is_date) seconds += int64_t{time.hour} * 3600 + int64_t{time.minute} * 60 + time.second;
  return seconds;
}

icaltimetype wall_time_of(int64_t wall_seconds, bool is_date) {
  int64_t days = floor_div(wall_seconds, SECONDS_PER_DAY);
  int64_t rest = wall_seconds - days * SECONDS_PER_DAY;
  CivilDate date = civil_from_days(days);
  icaltimetype time = icaltime_null_time();
  time.year = static_cast<int>(date.year);
  time.month = static_cast<int>(date.month);
  time.day = static_cast<int>(date.day);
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
  int before = offset_at(zone, wall_seconds - SECONDS_PER_DAY);
  int after = offset_at(zone, wall_seconds + SECONDS_PER_DAY);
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
  if (std::optional<std::string> mapped = zone_name_for_windows_name(name)) {
    if (*mapped != name) return system_zone(*mapped);
  }
  if (!is_plain_zone_name(name)) return std::nullopt;
  std::string terminated(name);
  icaltimezone* zone = icaltimezone_get_builtin_timezone(terminated.c_str());
  if (zone == nullptr) return std::nullopt;
  if (zone == icaltimezone_get_utc_timezone()) return Zone{Zone::UTC, nullptr, nullptr};
  return Zone{Zone::SYSTEM, zone, nullptr};
}

ZoneCache::ZoneCache() = default;
ZoneCache::~ZoneCache() = default;

const ZoneCache::Definition& ZoneCache::definition(const std::string& text, WorkBudget& budget) {
  auto found = definitions_.find(text);
  if (found != definitions_.end()) return found->second;
  ZoneText parts = split_zone_text(text);
  auto rules = rules_.find(parts.observances);
  if (rules == rules_.end()) {
    Observances read;
    // A definition the budget cannot parse is not parsed: its times take the system zone of its name.
    std::unique_ptr<icalcomponent, ComponentFree> component(
        budget.charge(rule_parsing_cost(text)) ? icalparser_parse_string(text.c_str()) : nullptr);
    if (component && icalcomponent_isa(component.get()) == ICAL_VTIMEZONE_COMPONENT) {
      read.rules = ZoneRules::read(component.get(), budget);
      if (!read.rules) {
        if (std::optional<int> offset = latest_observance_offset(component.get())) {
          read.fallback = ZoneRules::fixed(*offset);
        }
      }
    }
    rules = rules_.emplace(std::move(parts.observances), std::move(read)).first;
  }
  Definition definition;
  definition.tzid = std::move(parts.tzid);
  if (rules->second.rules) {
    definition.zone = Zone{Zone::DEFINED, nullptr, rules->second.rules.get()};
  } else if (std::optional<Zone> named = system(definition.tzid)) {
    definition.zone = named;
  } else if (rules->second.fallback) {
    definition.zone = Zone{Zone::DEFINED, nullptr, rules->second.fallback.get()};
  }
  return definitions_.emplace(text, std::move(definition)).first->second;
}

const ZoneCache::Definition& ZoneCache::definition(const std::string& text) {
  WorkBudget unbounded(UINT64_MAX);
  return definition(text, unbounded);
}

std::optional<Zone> ZoneCache::system(std::string_view name) {
  auto found = system_.find(name);
  if (found == system_.end()) found = system_.emplace(std::string(name), system_zone(name)).first;
  return found->second;
}

}  // namespace pellora::platform::eventkit
