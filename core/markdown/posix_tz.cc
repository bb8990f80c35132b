/*
 * Parses POSIX TZ rule strings into a standard offset, a daylight offset and two yearly
 * transitions, then answers offset queries. Scanner moves one cursor left to right, and parse
 * calls it in a fixed order: standard name, offset, optional daylight name and offset, then the
 * start and end transitions. offset_at places both transitions in the query's year as UTC
 * instants. offsets_for_local inverts that by testing each candidate offset against offset_at.
 * tzif_footer pulls the rule string out of a TZif file's bytes.
 */
#include "core/markdown/posix_tz.h"

#include "base/civil_date.h"

namespace pellora::markdown {
namespace {

// Local seconds (on the clock in force before the transition) at which a transition happens in year `y`.
std::int64_t transition_local_seconds(const PosixTimeZone::Transition& t, std::int64_t y) {
  std::int64_t day;
  using Kind = PosixTimeZone::Transition::Kind;
  switch (t.kind) {
    case Kind::JulianNoLeap:
      // Jn never counts Feb 29, so in a leap year day 60 and later shift forward one day; J60 is
      // Mar 1 in every year.
      day = days_from_civil(y, 1, 1) + (t.day - 1) + (is_leap_year(y) && t.day >= 60 ? 1 : 0);
      break;
    case Kind::ZeroBasedDay:
      // n counts from 0 and includes Feb 29, so 59 is Feb 29 in a leap year.
      day = days_from_civil(y, 1, 1) + t.day;
      break;
    case Kind::MonthWeekDay:
    default: {
      const std::int64_t first = days_from_civil(y, static_cast<unsigned>(t.month), 1);
      const int first_weekday = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
      // First finds weekday d on or after the 1st, then adds w-1 weeks; week 5 past the month's
      // end steps back to the last such weekday. For M3.2.0 in 2024 the 1st is a Friday (5), so 1
      // + 2 + 7 = 10, which is Mar 10.
      int mday = 1 + (t.weekday - first_weekday + 7) % 7 + (t.week - 1) * 7;
      while (mday > static_cast<int>(days_in_month(y, t.month))) mday -= 7;
      day = first + mday - 1;
    }
  }
  return day * 86400 + t.time;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool accept(char c) {
    // peek yields '\0' at the end, so the done() test stops accept('\0') from matching past the
    // text.
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }

  bool name() {
    if (accept('<')) {
      std::size_t close = s_.find('>', i_);
      // A quoted name needs at least three characters of any kind before '>', while a bare name
      // needs three ASCII letters.
      if (close == std::string_view::npos || close - i_ < 3) return false;
      i_ = close + 1;
      return true;
    }
    std::size_t start = i_;
    while (!done() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z'))) ++i_;
    return i_ - start >= 3;
  }

  bool number(int max_value, int& out) {
    int value = 0;
    // Reads at most four digits; any further digits stay unread, and the next step then fails on
    // them.
    std::size_t start = i_;
    while (!done() && peek() >= '0' && peek() <= '9' && i_ - start < 4) value = value * 10 + (s_[i_++] - '0');
    if (i_ == start || value > max_value) return false;
    out = value;
    return true;
  }

  // [+-]hh[:mm[:ss]] in seconds, the sign applied.
  bool duration(int max_hours, std::int32_t& out) {
    int sign = 1;
    if (accept('-')) {
      sign = -1;
    } else {
      accept('+');
    }
    int hours = 0, minutes = 0, seconds = 0;
    if (!number(max_hours, hours)) return false;
    if (accept(':')) {
      if (!number(59, minutes)) return false;
      if (accept(':') && !number(59, seconds)) return false;
    }
    out = sign * (hours * 3600 + minutes * 60 + seconds);
    return true;
  }

  bool transition(PosixTimeZone::Transition& t) {
    using Kind = PosixTimeZone::Transition::Kind;
    if (accept('M')) {
      t.kind = Kind::MonthWeekDay;
      if (!number(12, t.month) || t.month < 1 || !accept('.') || !number(5, t.week) || t.week < 1 ||
          !accept('.') || !number(6, t.weekday)) {
        return false;
      }
    } else if (accept('J')) {
      t.kind = Kind::JulianNoLeap;
      if (!number(365, t.day) || t.day < 1) return false;
    } else {
      t.kind = Kind::ZeroBasedDay;
      if (!number(365, t.day)) return false;
    }
    // Without "/time", a transition happens at 02:00 local time (7200 seconds).
    t.time = 7200;
    // Transition times may reach 167 hours, while offsets are limited to 24.
    if (accept('/')) return duration(167, t.time);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<PosixTimeZone> PosixTimeZone::parse(std::string_view text) {
  PosixTimeZone zone;
  Scanner scan(text);
  std::int32_t west = 0;
  if (!scan.name() || !scan.duration(24, west)) return std::nullopt;
  // POSIX offsets count west of UTC: EST5 gives west 18000 and std_offset_ -18000.
  zone.std_offset_ = -west;
  zone.dst_offset_ = zone.std_offset_;
  if (scan.done()) return zone;
  if (!scan.name()) return std::nullopt;
  // A daylight name with no offset means one hour ahead of standard, so EST5EDT gives -14400.
  zone.dst_offset_ = zone.std_offset_ + 3600;
  if (!scan.done() && scan.peek() != ',') {
    if (!scan.duration(24, west)) return std::nullopt;
    zone.dst_offset_ = -west;
  }
  // A daylight name without rules names no dates to switch on; such a zone stays on standard time.
  if (scan.done()) {
    zone.dst_offset_ = zone.std_offset_;
    return zone;
  }
  if (!scan.accept(',') || !scan.transition(zone.start_) || !scan.accept(',') || !scan.transition(zone.end_) ||
      !scan.done()) {
    return std::nullopt;
  }
  // Equal offsets count as no daylight saving, so both queries then use the single standard
  // offset.
  zone.has_dst_ = zone.dst_offset_ != zone.std_offset_;
  return zone;
}

std::int32_t PosixTimeZone::offset_at(std::int64_t unix_seconds) const {
  if (!has_dst_) return std_offset_;
  const std::int64_t year = civil_from_days(floor_div(unix_seconds + std_offset_, 86400)).year;
  // The switch to daylight time happens on the standard clock, the switch back on the daylight clock.
  const std::int64_t start = transition_local_seconds(start_, year) - std_offset_;
  const std::int64_t end = transition_local_seconds(end_, year) - dst_offset_;
  // Southern zones end before they start within a calendar year, so daylight is everything outside
  // [end, start). EST5EDT in 2024 starts at 07:00 UTC on Mar 10 and ends at 06:00 UTC on Nov 3.
  const bool daylight = start < end ? (start <= unix_seconds && unix_seconds < end)
                                    : !(end <= unix_seconds && unix_seconds < start);
  return daylight ? dst_offset_ : std_offset_;
}

PosixTimeZone::LocalOffsets PosixTimeZone::offsets_for_local(std::int64_t local_seconds) const {
  LocalOffsets result;
  // Larger offsets first: they give the earlier instant.
  std::int32_t candidates[2] = {dst_offset_ > std_offset_ ? dst_offset_ : std_offset_,
                                dst_offset_ > std_offset_ ? std_offset_ : dst_offset_};
  // Without daylight saving both candidates are the standard offset, so only one is tried and it
  // is never reported twice.
  const int count = has_dst_ ? 2 : 1;
  for (int k = 0; k < count; ++k) {
    // A candidate holds when the instant it implies has that same offset. For EST5EDT at
    // 2024-03-10 02:30 local, neither holds, which is a gap. At 2024-11-03 01:30 both hold, with
    // daylight first.
    if (offset_at(local_seconds - candidates[k]) == candidates[k]) result.offsets[result.count++] = candidates[k];
  }
  return result;
}

std::string_view tzif_footer(std::string_view file) {
  // Only version 2 and later files carry the string, between the last two line feeds.
  if (file.size() < 6 || file.substr(0, 4) != "TZif" || file[4] < '2' || file.back() != '\n') return {};
  std::size_t open = file.rfind('\n', file.size() - 2);
  if (open == std::string_view::npos) return {};
  // The final line feed is left out of the result; a file ending in "\n\n" gives an empty footer.
  return file.substr(open + 1, file.size() - open - 2);
}

}  // namespace pellora::markdown
