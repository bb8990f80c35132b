#include "core/markdown/date_parts.h"

#include <date/tz.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "base/unicode_text.h"
#include "core/markdown/posix_tz.h"

namespace pellora::markdown {
namespace {

// The date library reads the zone database with the C library's streams and directories, which
// report a failed allocation only through errno, and then throws as it does for a missing file: a
// zone that could not be read for want of memory is no missing zone, and nothing about it is kept.
void throw_if_out_of_memory() {
  if (errno == ENOMEM) throw std::bad_alloc();
}

void throw_if_out_of_memory(const std::ifstream& file) {
  if (!file.is_open()) throw_if_out_of_memory();
}

// The system time zone database, which the date/tz library is built to read.
constexpr std::string_view ZONEINFO_DIR = "/usr/share/zoneinfo/";

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  errno = 0;
  try {
    return date::locate_zone(name);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw_if_out_of_memory();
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

// Where the /etc/localtime link leads, as it is written; nothing when it is no link.
std::optional<std::string> read_localtime_link() {
  char target[PATH_MAX];
  const ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

const date::time_zone* zone_of_localtime() {
  const std::optional<std::string> link = read_localtime_link();
  if (link) {
    if (const date::time_zone* zone = find_zone_or_copy(zone_name_of_path(*link))) return zone;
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
    errno = 0;
    try {
      tail.last_transition =
          zone->get_info(date::sys_seconds{std::chrono::seconds{MAX_SECONDS}}).begin.time_since_epoch().count();
      constexpr std::size_t MAX_ZONE_FILE = 1 << 20;
      std::ifstream file(std::string(ZONEINFO_DIR) + zone->name(), std::ios::binary);
      throw_if_out_of_memory(file);
      std::string bytes;
      if (file) {
        bytes.resize(MAX_ZONE_FILE);
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
      }
      std::optional<PosixTimeZone> rule = PosixTimeZone::parse(tzif_footer(bytes));
      if (rule && rule->has_daylight_saving()) tail.rule = rule;
    } catch (const std::bad_alloc&) {
      throw;  // nothing is kept: the next request reads the zone again
    } catch (...) {
      throw_if_out_of_memory();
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

// The zone pin_local_time_zone found, once it has run.
LocalZone pinned_local_zone;
std::atomic<bool> local_zone_pinned{false};

// Looked up at every conversion: TZ when set, else the /etc/localtime link, else the system zone's name.
// A zone that cannot be found is UTC, as the C library treats an unknown TZ.
LocalZone find_local_zone() {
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
  throw_if_out_of_memory(timezone_file);
  std::string system_name;
  if (timezone_file && std::getline(timezone_file, system_name)) {
    if (const date::time_zone* zone = find_zone(trim_whitespace(system_name))) return {zone, std::nullopt};
  }
  errno = 0;
  try {
    return {date::current_zone(), std::nullopt};
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw_if_out_of_memory();
    return {utc_zone(), std::nullopt};
  }
}

LocalZone local_zone() {
  if (local_zone_pinned.load(std::memory_order_acquire)) return pinned_local_zone;
  return find_local_zone();
}

std::int32_t offset_at(const LocalZone& local, std::int64_t unix_seconds) {
  if (local.rule) return local.rule->offset_at(unix_seconds);
  const date::time_zone* zone = local.zone;
  if (zone == nullptr) return 0;
  const ZoneTail* tail = zone_tail(zone);
  if (tail->rule && unix_seconds >= tail->last_transition) return tail->rule->offset_at(unix_seconds);
  errno = 0;
  try {
    date::sys_info info = zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    return static_cast<std::int32_t>(info.offset.count());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw_if_out_of_memory();
    return 0;
  }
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

bool held(std::int64_t seconds) { return seconds >= FIRST_HELD_SECOND && seconds <= LAST_HELD_SECOND; }

}  // namespace

bool pin_local_time_zone() {
  if (local_zone_pinned.load(std::memory_order_acquire)) return true;
  // The C library reads its zone's file on its first conversion, and again at every tzset while TZ
  // is unset, to see whether the file changed: it sets it now, once (current_local_offset_text).
  tzset();
  try {
    LocalZone zone = find_local_zone();
    // The zone's transitions are read on its first use, and its tail from its file.
    if (zone.zone != nullptr) {
      (void)zone_tail(zone.zone);
      errno = 0;
      try {
        (void)zone.zone->get_info(date::sys_seconds{});
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        throw_if_out_of_memory();
      }
    }
    pinned_local_zone = std::move(zone);
  } catch (const std::bad_alloc&) {
    return false;
  }
  local_zone_pinned.store(true, std::memory_order_release);
  return true;
}

bool local_time_zone_pinned() { return local_zone_pinned.load(std::memory_order_acquire); }

Error local_datetime_does_not_exist(const NaiveDateTime& local) {
  return make_error("local datetime `" + format_naive(local) + "` does not exist");
}

std::optional<LocalDateTime> at_local_offset(std::int64_t unix_seconds, std::uint32_t nanosecond) {
  if (!held(unix_seconds)) return std::nullopt;
  const std::int32_t offset = offset_at(local_zone(), unix_seconds);
  if (!held(unix_seconds + offset)) return std::nullopt;
  return LocalDateTime{unix_seconds, nanosecond, offset};
}

Result<LocalDateTime> resolve_local_datetime(const NaiveDateTime& local) {
  auto does_not_exist = [&local]() { return local_datetime_does_not_exist(local); };
  if (local.year < MIN_YEAR || local.year > MAX_YEAR) return does_not_exist();
  const std::int64_t local_seconds = seconds_of(local);
  if (!held(local_seconds)) return does_not_exist();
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
    errno = 0;
    try {
      info = zone->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      throw_if_out_of_memory();
      return does_not_exist();
    }
    if (info.result == date::local_info::nonexistent) return does_not_exist();
    // Unique: the one offset. Ambiguous (the clock was set back): `first` is the offset in force before the
    // change, which gives the earlier of the two instants.
    offset = info.first.offset.count();
  }
  const std::int64_t instant = local_seconds - offset;
  if (!held(instant)) return does_not_exist();
  return LocalDateTime{instant, local.nanosecond, static_cast<std::int32_t>(offset)};
}

}  // namespace pellora::markdown
