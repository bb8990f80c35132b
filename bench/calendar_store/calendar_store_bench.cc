// The events query over a 12,000-event calendar store where every file carries its own VTIMEZONE, as
// calendar servers write them, against its floor: the same store with the VTIMEZONE blocks left out, so
// that every TZID names the system's zone. Both stores are queried in each iteration, so load from other
// processes hits them alike; "zone_ratio" is the first's fastest time over the second's fastest time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "platform/eventkit/event_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int CALENDARS = 4;
constexpr int EVENTS_PER_CALENDAR = 3000;
// Monday 2026-03-02 00:00 UTC: the query covers the week from there.
constexpr double QUERY_START = 1772409600.0;
constexpr double QUERY_END = QUERY_START + 7 * 86400.0;

const char* const BERLIN =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nX-LIC-LOCATION:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
const char* const NEW_YORK =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nX-LIC-LOCATION:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nDTSTART:20070311T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nDTSTART:20071104T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Event `i`: one in four weekly, the others single meetings spread over 2026, most in Berlin time.
std::string event_file(int calendar, int i, bool with_zone) {
  bool new_york = i % 5 == 0;
  const char* tzid = new_york ? "America/New_York" : "Europe/Berlin";
  int day_of_year = (i * 7 + calendar) % 365;
  std::tm date{};
  date.tm_year = 126;
  date.tm_mday = 1 + day_of_year;
  date.tm_hour = 8 + i % 9;
  date.tm_min = (i % 4) * 15;
  timegm(&date);  // normalises the day of the year into month and day
  char start[32], end[32];
  std::strftime(start, sizeof start, "%Y%m%dT%H%M00", &date);
  date.tm_min += 30;
  timegm(&date);
  std::strftime(end, sizeof end, "%Y%m%dT%H%M00", &date);
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp//Calendar Server//EN\r\n";
  if (with_zone) text += new_york ? NEW_YORK : BERLIN;
  text += "BEGIN:VEVENT\r\nUID:" + std::to_string(calendar) + "-" + std::to_string(i) +
          "@calendar.example.com\r\nDTSTAMP:20260101T000000Z\r\nSEQUENCE:1\r\n";
  text += std::string("DTSTART;TZID=") + tzid + ":" + start + "\r\nDTEND;TZID=" + tzid + ":" + end + "\r\n";
  if (i % 4 == 0) text += "RRULE:FREQ=WEEKLY;UNTIL=20261231T235959Z\r\n";
  text += "SUMMARY:Meeting " + std::to_string(i) + "\r\nLOCATION:Room " + std::to_string(i % 40) +
          "\r\nDESCRIPTION:Agenda for meeting " + std::to_string(i) + "\\nJoin: https://meet.example.com/" +
          std::to_string(i) + "\r\nORGANIZER;CN=Ann Example:mailto:ann@example.com\r\n"
          "ATTENDEE;CN=Bo Example;PARTSTAT=ACCEPTED:mailto:bo@example.com\r\n"
          "ATTENDEE;CN=Cy Example;PARTSTAT=NEEDS-ACTION:mailto:cy@example.com\r\n"
          "STATUS:CONFIRMED\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return text;
}

void write_store(const fs::path& root, bool with_zones) {
  for (int c = 0; c < CALENDARS; ++c) {
    fs::path folder = root / ("calendar-" + std::to_string(c));
    fs::create_directories(folder);
    for (int i = 0; i < EVENTS_PER_CALENDAR; ++i) {
      std::ofstream(folder / (std::to_string(i) + ".ics"), std::ios::binary) << event_file(c, i, with_zones);
    }
  }
}

struct Stores {
  fs::path base;
  fs::path with_zones, without_zones;
  Stores() {
    char pattern[] = "/tmp/calendar-store-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    base = pattern;
    with_zones = base / "with-zones";
    without_zones = base / "without-zones";
    write_store(with_zones, true);
    write_store(without_zones, false);
  }
  ~Stores() {
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_EventsQueryWithPerFileZones(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  static const Stores stores;
  if (stores.base.empty()) {
    state.SkipWithError("cannot create the stores");
    return;
  }
  pellora::platform::eventkit::EventStore with_zones(stores.with_zones), without_zones(stores.without_zones);
  auto query = [](const pellora::platform::eventkit::EventStore& store) {
    return store.events_matching(store.predicate_for_events(QUERY_START, QUERY_END));
  };
  const auto expected = query(without_zones);
  const auto got = query(with_zones);
  bool same = expected.size() == got.size() && !expected.empty();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].start_date == expected[i].start_date && got[i].end_date == expected[i].end_date;
  }
  if (!same) {
    state.SkipWithError("the two stores do not give the same events");
    return;
  }
  double zones_best = std::numeric_limits<double>::infinity(), floor_best = zones_best;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    auto events = query(with_zones);
    benchmark::DoNotOptimize(events);
    double zones = seconds_since(start);
    start = Clock::now();
    auto floor_events = query(without_zones);
    benchmark::DoNotOptimize(floor_events);
    double floor = seconds_since(start);
    state.SetIterationTime(zones);
    zones_best = std::min(zones_best, zones);
    floor_best = std::min(floor_best, floor);
  }
  state.counters["events"] = static_cast<double>(expected.size());
  state.counters["floor_ms"] = floor_best * 1000.0;
  state.counters["zone_ratio"] = zones_best / floor_best;
}
BENCHMARK(BM_EventsQueryWithPerFileZones)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
