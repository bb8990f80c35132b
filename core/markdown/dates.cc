#include "core/markdown/dates.h"

#include <date/tz.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "core/base/civil_date.h"
#include "core/base/unicode_text.h"
#include "core/markdown/posix_tz.h"
#include "core/markdown/readers.h"

namespace pellora::markdown {
namespace {

// The calendar range a date may fall in: the years the time zone library can represent.
constexpr std::int64_t MIN_YEAR = -32767;
constexpr std::int64_t MAX_YEAR = 32767;
constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;

// The system time zone database, which the date/tz library is built to read.
constexpr std::string_view ZONEINFO_DIR = "/usr/share/zoneinfo/";

constexpr std::string_view DATE_EXPECTING = "an RFC3339 timestamp, local timestamp, or YYYY-MM-DD date";
constexpr std::string_view RFC3339_EXPECTING = "an RFC 3339 formatted date and time string";

const std::int64_t MIN_SECONDS = days_from_civil(MIN_YEAR, 1, 1) * 86400;
const std::int64_t MAX_SECONDS = days_from_civil(MAX_YEAR, 12, 31) * 86400 + 86399;

// Fields as a text gave them, before validation.
struct Fields {
  std::int64_t year = 0;
  std::int64_t month = 1;
  std::int64_t day = 1;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::uint32_t nanosecond = 0;
};

// A valid date and time, second 60 becoming a leap second.
std::optional<NaiveDateTime> validate(const Fields& f) {
  if (f.year < MIN_YEAR || f.year > MAX_YEAR || f.month < 1 || f.month > 12 || f.day < 1 ||
      f.day > days_in_month(f.year, static_cast<unsigned>(f.month)) || f.hour > 23 || f.minute > 59 ||
      f.second > 60) {
    return std::nullopt;
  }
  NaiveDateTime t;
  t.year = static_cast<std::int32_t>(f.year);
  t.month = static_cast<std::uint8_t>(f.month);
  t.day = static_cast<std::uint8_t>(f.day);
  t.hour = static_cast<std::uint8_t>(f.hour);
  t.minute = static_cast<std::uint8_t>(f.minute);
  t.second = static_cast<std::uint8_t>(f.second == 60 ? 59 : f.second);
  t.nanosecond = f.nanosecond + (f.second == 60 ? NANOS_PER_SECOND : 0);
  return t;
}

std::int64_t seconds_of(const NaiveDateTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// ---- The process's local time zone ----

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* utc_zone() {
  if (const date::time_zone* zone = find_zone("Etc/UTC")) return zone;
  return find_zone("UTC");
}

// "/usr/share/zoneinfo/Europe/Paris" or "../usr/share/zoneinfo/Europe/Paris" names Europe/Paris.
std::string_view zone_name_of_path(std::string_view path) {
  constexpr std::string_view MARKER = "zoneinfo/";
  std::size_t at = path.rfind(MARKER);
  if (at == std::string_view::npos) return {};
  return path.substr(at + MARKER.size());
}

// The database's copies under posix/ and right/ carry the same names and offsets as the zones themselves.
const date::time_zone* find_zone_or_copy(std::string_view name) {
  if (const date::time_zone* zone = find_zone(name)) return zone;
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (name.substr(0, prefix.size()) == prefix) return find_zone(name.substr(prefix.size()));
  }
  return nullptr;
}

const date::time_zone* zone_of_localtime() {
  char target[PATH_MAX];
  ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
  if (length > 0) {
    std::string_view name = zone_name_of_path(std::string_view(target, static_cast<std::size_t>(length)));
    if (const date::time_zone* zone = find_zone_or_copy(name)) return zone;
  }
  return nullptr;
}

// What the library does not read from a zone's file: the rule for the instants after its last listed
// transition, and where that transition is.
struct ZoneTail {
  std::optional<PosixTimeZone> rule;  // only kept when it switches between two offsets
  std::int64_t last_transition = 0;
};

// Read once per zone: the database does not change while the process runs.
const ZoneTail* zone_tail(const date::time_zone* zone) {
  static std::mutex mutex;
  static std::map<std::string, ZoneTail, std::less<>> tails;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = tails.find(zone->name());
  if (found == tails.end()) {
    ZoneTail tail;
    try {
      tail.last_transition =
          zone->get_info(date::sys_seconds{std::chrono::seconds{MAX_SECONDS}}).begin.time_since_epoch().count();
      constexpr std::size_t MAX_ZONE_FILE = 1 << 20;
      std::ifstream file(std::string(ZONEINFO_DIR) + zone->name(), std::ios::binary);
      std::string bytes;
      if (file) {
        bytes.resize(MAX_ZONE_FILE);
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
      }
      std::optional<PosixTimeZone> rule = PosixTimeZone::parse(tzif_footer(bytes));
      if (rule && rule->has_daylight_saving()) tail.rule = rule;
    } catch (...) {
      tail.rule.reset();
    }
    found = tails.emplace(zone->name(), std::move(tail)).first;
  }
  return &found->second;
}

// The process's local time zone: a zone of the database, or a rule that TZ spells out itself
// ("EST5EDT,M3.2.0,M11.1.0"). Neither means the database is missing, and then UTC.
struct LocalZone {
  const date::time_zone* zone = nullptr;
  std::optional<PosixTimeZone> rule;
};

// Looked up at every conversion: TZ when set, else the /etc/localtime link, else the system zone's name.
// A zone that cannot be found is UTC, as the C library treats an unknown TZ.
LocalZone local_zone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return {utc_zone(), std::nullopt};
    if (name.front() == '/') {
      if (name == "/etc/localtime") {
        if (const date::time_zone* zone = zone_of_localtime()) return {zone, std::nullopt};
      }
      name = zone_name_of_path(name);
    }
    if (const date::time_zone* zone = find_zone_or_copy(name)) return {zone, std::nullopt};
    if (std::optional<PosixTimeZone> rule = PosixTimeZone::parse(name)) return {nullptr, rule};
    return {utc_zone(), std::nullopt};
  }
  if (const date::time_zone* zone = zone_of_localtime()) return {zone, std::nullopt};
  std::ifstream timezone_file("/etc/timezone");
  std::string system_name;
  if (timezone_file && std::getline(timezone_file, system_name)) {
    if (const date::time_zone* zone = find_zone(trim_whitespace(system_name))) return {zone, std::nullopt};
  }
  try {
    return {date::current_zone(), std::nullopt};
  } catch (...) {
    return {utc_zone(), std::nullopt};
  }
}

std::int32_t offset_at(const LocalZone& local, std::int64_t unix_seconds) {
  if (local.rule) return local.rule->offset_at(unix_seconds);
  const date::time_zone* zone = local.zone;
  if (zone == nullptr) return 0;
  const ZoneTail* tail = zone_tail(zone);
  if (tail->rule && unix_seconds >= tail->last_transition) return tail->rule->offset_at(unix_seconds);
  try {
    date::sys_info info = zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    return static_cast<std::int32_t>(info.offset.count());
  } catch (...) {
    return 0;
  }
}

// An instant with the local zone's offset at it; nothing when the instant is outside the calendar range.
std::optional<LocalDateTime> at_local_offset(std::int64_t unix_seconds, std::uint32_t nanosecond) {
  if (unix_seconds < MIN_SECONDS || unix_seconds > MAX_SECONDS) return std::nullopt;
  return LocalDateTime{unix_seconds, nanosecond, offset_at(local_zone(), unix_seconds)};
}

// "2024-03-10 02:30:00" with ".5"-style fractions in three, six or nine digits when not zero.
std::string format_naive(const NaiveDateTime& t) {
  char year[16];
  if (t.year >= 0 && t.year <= 9999) {
    std::snprintf(year, sizeof year, "%04d", static_cast<int>(t.year));
  } else {
    std::snprintf(year, sizeof year, "%+05d", static_cast<int>(t.year));
  }
  const bool leap = t.nanosecond >= NANOS_PER_SECOND;
  const std::uint32_t fraction = t.nanosecond % NANOS_PER_SECOND;
  char text[64];
  std::snprintf(text, sizeof text, "%s-%02u-%02u %02u:%02u:%02u", year, unsigned{t.month}, unsigned{t.day},
                unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second} + (leap ? 1u : 0u));
  std::string out = text;
  append_fraction_digits(out, fraction);
  return out;
}

// ---- Scanning ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `count` digits.
bool fixed_digits(std::string_view s, std::size_t& i, std::size_t count, std::int64_t& out) {
  if (s.size() - i < count) return false;
  std::int64_t value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!is_digit(s[i + k])) return false;
    value = value * 10 + (s[i + k] - '0');
  }
  i += count;
  out = value;
  return true;
}

// One or more fraction digits; the first nine make the nanoseconds, further digits are read and dropped.
bool fraction_digits(std::string_view s, std::size_t& i, std::uint32_t& nanos) {
  std::size_t start = i;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (digits < 9) {
      value = value * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++digits;
    }
    ++i;
  }
  if (i == start) return false;
  for (; digits < 9; ++digits) value *= 10;
  nanos = value;
  return true;
}

// The RFC 3339 form with its offset: YYYY-MM-DD, "T"/"t"/blank, hh:mm:ss, optional fraction, "Z"/"z"/±hh:mm.
std::optional<std::pair<NaiveDateTime, std::int32_t>> parse_strict_rfc3339(std::string_view s) {
  Fields f;
  std::size_t i = 0;
  auto literal = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!fixed_digits(s, i, 4, f.year) || !literal('-') || !fixed_digits(s, i, 2, f.month) || !literal('-') ||
      !fixed_digits(s, i, 2, f.day)) {
    return std::nullopt;
  }
  if (!(literal('T') || literal('t') || literal(' '))) return std::nullopt;
  if (!fixed_digits(s, i, 2, f.hour) || !literal(':') || !fixed_digits(s, i, 2, f.minute) || !literal(':') ||
      !fixed_digits(s, i, 2, f.second)) {
    return std::nullopt;
  }
  if (literal('.') && !fraction_digits(s, i, f.nanosecond)) return std::nullopt;
  std::int32_t offset = 0;
  if (literal('Z') || literal('z')) {
    offset = 0;
  } else {
    int sign;
    constexpr std::string_view MINUS_SIGN = "\u2212";
    if (literal('+')) {
      sign = 1;
    } else if (literal('-')) {
      sign = -1;
    } else if (s.substr(i, MINUS_SIGN.size()) == MINUS_SIGN) {
      i += MINUS_SIGN.size();
      sign = -1;
    } else {
      return std::nullopt;
    }
    std::int64_t hours, minutes;
    if (!fixed_digits(s, i, 2, hours) || !literal(':') || !fixed_digits(s, i, 2, minutes)) return std::nullopt;
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = static_cast<std::int32_t>(sign * (hours * 3600 + minutes * 60));
  }
  if (i != s.size()) return std::nullopt;
  std::optional<NaiveDateTime> t = validate(f);
  if (!t) return std::nullopt;
  return std::make_pair(*t, offset);
}

// A number in the strftime manner: white space first, then one to `max_digits` digits; for the year, any
// number of digits after an explicit sign.
bool scan_number(std::string_view s, std::size_t& i, std::size_t max_digits, bool signed_year, std::int64_t& out) {
  i += leading_whitespace_length(s.substr(i));
  bool negative = false;
  std::size_t limit = max_digits;
  if (signed_year && i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
    limit = SIZE_MAX;
  }
  std::size_t digits = 0;
  std::int64_t value = 0;
  while (i < s.size() && digits < limit && is_digit(s[i])) {
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (s[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  out = negative ? -value : value;
  return true;
}

// One of FRONTMATTER_DATE_FORMATS against the whole text.
std::optional<NaiveDateTime> parse_local_form(std::string_view s, std::string_view pattern) {
  Fields f;
  std::size_t i = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    char c = pattern[p];
    if (c == ' ') {
      i += leading_whitespace_length(s.substr(i));
      continue;
    }
    if (c != '%') {
      if (i >= s.size() || s[i] != c) return std::nullopt;
      ++i;
      continue;
    }
    char directive = pattern[++p];
    if (directive == '.') {
      ++p;  // "%.f": an optional fraction of the second
      if (i < s.size() && s[i] == '.') {
        ++i;
        if (!fraction_digits(s, i, f.nanosecond)) return std::nullopt;
      }
      continue;
    }
    std::int64_t* field = nullptr;
    switch (directive) {
      case 'Y': field = &f.year; break;
      case 'm': field = &f.month; break;
      case 'd': field = &f.day; break;
      case 'H': field = &f.hour; break;
      case 'M': field = &f.minute; break;
      case 'S': field = &f.second; break;
      default: return std::nullopt;
    }
    if (!scan_number(s, i, directive == 'Y' ? 4 : 2, directive == 'Y', *field)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return validate(f);
}

// ---- The relaxed RFC 3339 form of call_ended_at ----

class RelaxedParser {
 public:
  explicit RelaxedParser(std::string_view s) : s_(s) {}

  Result<LocalDateTime> parse() {
    Fields f;
    PELLORA_RETURN_IF_ERROR(number(4, true, f.year));
    PELLORA_RETURN_IF_ERROR(literal('-'));
    PELLORA_RETURN_IF_ERROR(number(2, false, f.month));
    PELLORA_RETURN_IF_ERROR(literal('-'));
    PELLORA_RETURN_IF_ERROR(number(2, false, f.day));
    if (i_ >= s_.size()) return too_short();
    if (s_[i_] != 'T' && s_[i_] != 't' && s_[i_] != ' ') return invalid();
    ++i_;
    PELLORA_RETURN_IF_ERROR(number(2, false, f.hour));
    PELLORA_RETURN_IF_ERROR(literal(':'));
    PELLORA_RETURN_IF_ERROR(number(2, false, f.minute));
    PELLORA_RETURN_IF_ERROR(literal(':'));
    PELLORA_RETURN_IF_ERROR(number(2, false, f.second));
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return too_short();
      if (!fraction_digits(s_, i_, f.nanosecond)) return invalid();
    }
    skip_space();
    std::int32_t offset = 0;
    PELLORA_RETURN_IF_ERROR(zone_offset(offset));
    skip_space();
    if (i_ != s_.size()) return make_error("trailing input");
    std::optional<NaiveDateTime> t = validate(f);
    if (!t) return out_of_range();
    std::optional<LocalDateTime> result = at_local_offset(seconds_of(*t) - offset, t->nanosecond);
    if (!result) return out_of_range();
    return *result;
  }

 private:
  static Error too_short() { return make_error("premature end of input"); }
  static Error invalid() { return make_error("input contains invalid characters"); }
  static Error out_of_range() { return make_error("input is out of range"); }

  void skip_space() { i_ += leading_whitespace_length(s_.substr(i_)); }

  Status literal(char c) {
    if (i_ >= s_.size()) return too_short();
    if (s_[i_] != c) return invalid();
    ++i_;
    return Status();
  }

  Status number(std::size_t max_digits, bool signed_year, std::int64_t& out) {
    std::size_t at = i_;
    if (scan_number(s_, at, max_digits, signed_year, out)) {
      i_ = at;
      return Status();
    }
    skip_space();
    if (i_ >= s_.size()) return too_short();
    if (signed_year && (s_[i_] == '+' || s_[i_] == '-') && i_ + 1 >= s_.size()) return too_short();
    if (signed_year && (s_[i_] == '+' || s_[i_] == '-') && is_digit(s_[i_ + 1])) return out_of_range();
    return invalid();
  }

  Status zone_offset(std::int32_t& offset) {
    if (i_ >= s_.size()) return too_short();
    std::string_view rest = s_.substr(i_);
    if (rest.front() == 'Z' || rest.front() == 'z') {
      ++i_;
      offset = 0;
      return Status();
    }
    if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'T' || rest[1] == 't') &&
        (rest[2] == 'C' || rest[2] == 'c')) {
      i_ += 3;
      offset = 0;
      return Status();
    }
    int sign;
    if (rest.front() == '+') {
      sign = 1;
    } else if (rest.front() == '-') {
      sign = -1;
    } else {
      return invalid();
    }
    ++i_;
    std::int64_t hours = 0, minutes = 0;
    PELLORA_RETURN_IF_ERROR(two_digits(hours));
    if (i_ < s_.size() && s_[i_] == ':') ++i_;
    PELLORA_RETURN_IF_ERROR(two_digits(minutes));
    if (hours > 23 || minutes > 59) return out_of_range();
    offset = static_cast<std::int32_t>(sign * (hours * 3600 + minutes * 60));
    return Status();
  }

  Status two_digits(std::int64_t& out) {
    for (int k = 0; k < 2; ++k) {
      if (i_ >= s_.size()) return too_short();
      if (!is_digit(s_[i_])) return invalid();
      ++i_;
    }
    out = (s_[i_ - 2] - '0') * 10 + (s_[i_ - 1] - '0');
    return Status();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<LocalDateTime> resolve_local_datetime(const NaiveDateTime& local) {
  auto does_not_exist = [&local]() {
    return make_error("local datetime `" + format_naive(local) + "` does not exist");
  };
  if (local.year < MIN_YEAR || local.year > MAX_YEAR) return does_not_exist();
  const std::int64_t local_seconds = seconds_of(local);
  const LocalZone local_zone_now = local_zone();
  const date::time_zone* zone = local_zone_now.zone;
  std::int64_t offset = 0;
  const ZoneTail* tail = zone != nullptr ? zone_tail(zone) : nullptr;
  const PosixTimeZone* rule = local_zone_now.rule ? &*local_zone_now.rule : nullptr;
  // Two days clear of the last listed transition, both candidate instants lie where the tail rule governs.
  if (rule == nullptr && tail != nullptr && tail->rule && local_seconds - 2 * 86400 > tail->last_transition) {
    rule = &*tail->rule;
  }
  if (rule != nullptr) {
    PosixTimeZone::LocalOffsets offsets = rule->offsets_for_local(local_seconds);
    if (offsets.count == 0) return does_not_exist();
    offset = offsets.offsets[0];
  } else if (zone != nullptr) {
    date::local_info info;
    try {
      info = zone->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
    } catch (...) {
      return does_not_exist();
    }
    if (info.result == date::local_info::nonexistent) return does_not_exist();
    // Unique: the one offset. Ambiguous (the clock was set back): `first` is the offset in force before the
    // change, which gives the earlier of the two instants.
    offset = info.first.offset.count();
  }
  const std::int64_t instant = local_seconds - offset;
  if (instant < MIN_SECONDS || instant > MAX_SECONDS) return does_not_exist();
  return LocalDateTime{instant, local.nanosecond, static_cast<std::int32_t>(offset)};
}

Result<LocalDateTime> parse_frontmatter_local_datetime(std::string_view text) {
  std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return make_error("empty date");
  if (auto parsed = parse_strict_rfc3339(trimmed)) {
    const auto& [t, offset] = *parsed;
    if (auto result = at_local_offset(seconds_of(t) - offset, t.nanosecond)) return *result;
  }
  for (std::string_view pattern : FRONTMATTER_DATE_FORMATS) {
    if (std::optional<NaiveDateTime> local = parse_local_form(trimmed, pattern)) {
      return resolve_local_datetime(*local);
    }
  }
  return make_error("invalid date `" + std::string(trimmed) +
                    "` (expected YYYY-MM-DD, local timestamp, or RFC3339 timestamp)");
}

Result<LocalDateTime> parse_relaxed_rfc3339(std::string_view text) { return RelaxedParser(text).parse(); }

Status read_frontmatter_date(YamlReader& r, NodeId id, LocalDateTime& out) {
  Result<NodeId> visited = r.visit(id);
  if (!visited.ok()) return std::move(visited).take_error();
  const NodeId node = *visited;
  const YamlNode& n = r.node(node);
  if (n.kind != NodeKind::Scalar || n.tag == TagKind::Local) return r.invalid_type(node, DATE_EXPECTING);
  std::string_view text = r.text(node);
  if (n.style == ScalarStyle::Plain && n.tag != TagKind::CoreStr && n.tag != TagKind::NonSpecific &&
      resolve_plain_scalar(text) != ScalarKind::Text) {
    return r.invalid_type(node, DATE_EXPECTING);
  }
  Result<LocalDateTime> date = parse_frontmatter_local_datetime(text);
  if (!date.ok()) return std::move(date).take_error();
  out = *date;
  return Status();
}

Status read_optional_local_datetime(YamlReader& r, NodeId id, std::optional<LocalDateTime>& out) {
  std::optional<std::string> text;
  PELLORA_RETURN_IF_ERROR(read_optional_text(r, id, text));
  out.reset();
  if (!text) return Status();
  Result<LocalDateTime> date = parse_frontmatter_local_datetime(*text);
  if (!date.ok()) return std::move(date).take_error();
  out = *date;
  return Status();
}

Status read_optional_rfc3339_datetime(YamlReader& r, NodeId id, std::optional<LocalDateTime>& out) {
  out.reset();
  Result<bool> null = read_optional_null(r, id);
  if (!null.ok()) return std::move(null).take_error();
  if (*null) return Status();
  if (r.node(id).kind != NodeKind::Scalar) return r.invalid_type(id, RFC3339_EXPECTING);
  Result<LocalDateTime> date = parse_relaxed_rfc3339(r.text(id));
  if (!date.ok()) return std::move(date).take_error();
  out = *date;
  return Status();
}

void append_fraction_digits(std::string& out, std::uint32_t fraction) {
  if (fraction == 0) return;
  char digits[16];
  if (fraction % 1'000'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03u", fraction / 1'000'000);
  } else if (fraction % 1000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06u", fraction / 1000);
  } else {
    std::snprintf(digits, sizeof digits, ".%09u", fraction);
  }
  out += digits;
}

}  // namespace pellora::markdown
