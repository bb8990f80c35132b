// Asserts: a store folder lists calendars and in-window occurrences in order, each named after its file.
//
// In full: listing a store folder made from the input over a window gives calendars in identifier order and
// occurrences that overlap the window, in calendar, then file order (each event's by start), each event named
// "<calendar>:<file>" after the file it came from.
//
// Input: 4 bytes that place the window (days after 2026-01-01, and its length in days, up to five years,
// so that the four-year cut is reached), then files separated by the byte 0x1E, each "calendar/name\ntext".
// A name without "/" is a file of the store's root. Names use letters, digits, ".", "-" and "_".
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/eventkit/event_store.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_files.h"

namespace {

using namespace pellora::platform::eventkit;
namespace fs = std::filesystem;

constexpr size_t MAX_FILES = 16;
constexpr double JANUARY_2026 = 1767225600.0;
// Far below the store's own limit: each run stays quick while still reaching the limit's path.
constexpr uint64_t WORK_UNITS = 200'000;


// A calendar file at the top or one folder down.
bool plain_name(std::string_view name) {
  return plain_relative_path(name, false) && std::count(name.begin(), name.end(), '/') <= 1;
}

const fs::path& root() {
  static const fs::path path = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return make_scratch_folder("calendar-folder-fuzz") / "calendars";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const double start = JANUARY_2026 + 86400.0 * (int16_t(data[0] | data[1] << 8) / 8);
  const double end = start + 86400.0 * ((data[2] | data[3] << 8) % (5 * 366));
  const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);

  reset_scratch_tree(root());
  const std::vector<ScratchPiece> pieces = scratch_pieces(input);
  for (size_t i = 0; i < std::min(pieces.size(), MAX_FILES); ++i) {
    if (plain_name(pieces[i].path)) lay_out_scratch_piece(root(), pieces[i]);
  }

  EventStore store(root());
  const std::vector<Calendar> calendars = store.calendars_for_events();
  for (size_t i = 1; i < calendars.size(); ++i) {
    check(calendars[i - 1].calendar_identifier < calendars[i].calendar_identifier);
  }
  const EventPredicate window = store.predicate_for_events(start, end);
  const EventListing listing = store.event_listing_matching(window, WORK_UNITS);
  const Occurrence* before = nullptr;
  for (const Occurrence& occurrence : listing.occurrences) {
    check(occurrence.event < listing.events.size());
    check(occurrence.end_date >= occurrence.start_date);
    check(occurrence.start_date < window.end_date);
    check(occurrence.end_date > window.start_date ||
          (occurrence.end_date == occurrence.start_date && occurrence.start_date >= window.start_date));
    const Event& event = listing.events[occurrence.event];
    check(event.event_identifier && event.event_identifier->starts_with(event.calendar.calendar_identifier + ":"));
    if (before != nullptr) {
      const Event& previous = listing.events[before->event];
      const auto key = [](const Event& e) {
        // The identifier holds the file's name without ".ics" (and "#n" for the file's n-th further event),
        // and files are listed by their whole name.
        const std::string stem = e.event_identifier->substr(e.calendar.calendar_identifier.size() + 1);
        const std::string file = stem.substr(0, stem.find('#')) + ".ics";
        return std::tuple(e.calendar.calendar_identifier, file);
      };
      check(!(key(event) < key(previous)));
      // One event's occurrences come in the order of their starts.
      if (before->event == occurrence.event) check(before->start_date <= occurrence.start_date);
    }
    before = &occurrence;
  }
  return 0;
}
