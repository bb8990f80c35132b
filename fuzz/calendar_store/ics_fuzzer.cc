// Asserts: a calendar file lists occurrences that end after they start and name an event that was read.
//
// In full: a calendar file read over a query window lists only occurrences that end no earlier than they start and
// that name one of the events read; calendar files arrive through sync from other people, so any text must end in a
// listing, never a crash or unbounded work.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/eventkit/ics_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool zone_set = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)zone_set;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pellora::platform::eventkit::ZoneCache zones;
  // 2026-01-01 to 2026-03-01 UTC.
  auto listing =
      pellora::platform::eventkit::read_ics_listing(text, 1767225600.0, 1772323200.0, "mailto:me@example.com", zones);
  for (const auto& occurrence : listing.occurrences) {
    if (occurrence.end_date < occurrence.start_date || occurrence.event >= listing.events.size()) std::abort();
  }
  return 0;
}
