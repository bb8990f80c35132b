// Three measures of the calendar store, each against a floor in the same run:
//  - "zone_ratio": the events query over a 12,000-event store where every file carries its own VTIMEZONE,
//    as calendar servers write them, against the same store with the VTIMEZONE blocks left out, so that
//    every TZID names the system's zone. Both stores are queried in each iteration, so load from other
//    processes hits them alike; the first's fastest time over the second's fastest time.
//  - "names_ratio": the same query over 3,000 files that each give one VTIMEZONE under a name of their own
//    against the same files all naming it alike.
//  - "subscribed_ratio": a one-week query of 2026 over a subscribed calendar (one file of 400 weekly and
//    300 daily series with COUNT=1000 from 2019, and one single event) against the same series ending by
//    UNTIL on the same last day, which the store can skip through to the window; "subscribed_listed" and
//    "subscribed_expected" count what each lists.
//  - "year_peak_mb": the peak resident memory of the calendar helper listing a one-year window over 50,000
//    events, beside "week_peak_mb", the same helper listing one week of the same store.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/eventkit/event_store.h"
#include "platform/eventkit/ics_reader.h"

extern char** environ;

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

void write_store(const fs::path& root, bool with_zones, int events_per_calendar = EVENTS_PER_CALENDAR) {
  for (int c = 0; c < CALENDARS; ++c) {
    fs::path folder = root / ("calendar-" + std::to_string(c));
    fs::create_directories(folder);
    for (int i = 0; i < events_per_calendar; ++i) {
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

// Runs the measured query and its floor once per iteration, so that load from other processes hits both
// alike; the iteration's time is the measured one. Sets "floor_ms" and `ratio_name`: the measured query's
// fastest time over the floor's.
template <typename Measured, typename Floor>
void time_against_floor(benchmark::State& state, const Measured& measured, const Floor& floor, const char* ratio_name) {
  double measured_best = std::numeric_limits<double>::infinity(), floor_best = measured_best;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    auto events = measured();
    benchmark::DoNotOptimize(events);
    double measured_time = seconds_since(start);
    start = Clock::now();
    auto floor_events = floor();
    benchmark::DoNotOptimize(floor_events);
    double floor_time = seconds_since(start);
    state.SetIterationTime(measured_time);
    measured_best = std::min(measured_best, measured_time);
    floor_best = std::min(floor_best, floor_time);
  }
  state.counters["floor_ms"] = floor_best * 1000.0;
  state.counters[ratio_name] = measured_best / floor_best;
}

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
  state.counters["events"] = static_cast<double>(expected.size());
  time_against_floor(
      state, [&] { return query(with_zones); }, [&] { return query(without_zones); }, "zone_ratio");
}
BENCHMARK(BM_EventsQueryWithPerFileZones)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// 3,000 single meetings in one week, each file defining the Berlin rules under `name` followed by its number
// when `numbered`.
void write_named_store(const fs::path& root, bool numbered) {
  const std::string berlin = BERLIN;
  const std::string rules = berlin.substr(berlin.find("BEGIN:DAYLIGHT"));
  fs::path folder = root / "calendar";
  fs::create_directories(folder);
  for (int i = 0; i < 3000; ++i) {
    const std::string tzid = numbered ? "Office " + std::to_string(i) : std::string("Office");
    char start[32];
    std::snprintf(start, sizeof start, "202603%02dT%02d%02d00", 2 + i % 7, 8 + i % 9, (i % 4) * 15);
    std::ofstream(folder / (std::to_string(i) + ".ics"), std::ios::binary)
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp//Calendar Server//EN\r\n"
        << "BEGIN:VTIMEZONE\r\nTZID:" << tzid << "\r\n" << rules << "BEGIN:VEVENT\r\nUID:" << i
        << "@example.com\r\nDTSTART;TZID=\"" << tzid << "\":" << start << "\r\nDURATION:PT30M\r\nSUMMARY:Meeting\r\n"
        << "END:VEVENT\r\nEND:VCALENDAR\r\n";
  }
}

void BM_ZoneUnderManyNames(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  char pattern[] = "/tmp/calendar-names-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("cannot create the stores");
    return;
  }
  const fs::path base = pattern;
  write_named_store(base / "many", true);
  write_named_store(base / "one", false);
  pellora::platform::eventkit::EventStore many(base / "many"), one(base / "one");
  auto query = [](const pellora::platform::eventkit::EventStore& store) {
    return store.event_listing_matching(store.predicate_for_events(QUERY_START, QUERY_END));
  };
  const std::size_t listed = query(many).occurrences.size(), expected = query(one).occurrences.size();
  time_against_floor(
      state, [&] { return query(many); }, [&] { return query(one); }, "names_ratio");
  std::error_code ignored;
  fs::remove_all(base, ignored);
  if (listed != expected) state.SkipWithError("the two stores do not give the same events");
  state.counters["events"] = static_cast<double>(listed);
}
BENCHMARK(BM_ZoneUnderManyNames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A subscribed calendar: one file with `weekly` weekly and `daily` daily series of 1,000 meetings each from
// 2019 on (COUNT=1000, or an UNTIL on the day of the thousandth), and one meeting in the queried week.
std::string subscribed_file(int weekly, int daily, bool counted) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp//Subscribed//EN\r\n";
  text += BERLIN;
  auto series = [&](const std::string& uid, const char* start, const char* frequency, const char* until) {
    text += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20190101T000000Z\r\nDTSTART;TZID=Europe/Berlin:" + start +
            "\r\nDURATION:PT45M\r\nRRULE:FREQ=" + frequency + (counted ? std::string(";COUNT=1000") : until) +
            "\r\nSUMMARY:Series " + uid + "\r\nEND:VEVENT\r\n";
  };
  for (int i = 0; i < weekly; ++i) {
    char start[32];
    // Mondays to Fridays of the first week of 2019, on the quarter hours from 08:00.
    std::snprintf(start, sizeof start, "201901%02dT%02d%02d00", 7 + i % 5, 8 + (i / 5) % 10, (i / 50) * 7);
    // The thousandth week starts 999 weeks on: in February 2038.
    series("weekly-" + std::to_string(i), start, "WEEKLY", ";UNTIL=20380301T000000Z");
  }
  for (int i = 0; i < daily; ++i) {
    char start[32];
    // Started late in 2023 so that the thousandth day falls after the queried week (in mid-2026).
    std::snprintf(start, sizeof start, "20231201T%02d%02d00", 6 + i % 14, (i / 14) % 60);
    series("daily-" + std::to_string(i), start, "DAILY", ";UNTIL=20260826T235959Z");
  }
  text += "BEGIN:VEVENT\r\nUID:single\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20260303T120000\r\n"
          "DURATION:PT1H\r\nSUMMARY:Single\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return text;
}

void BM_SubscribedCalendarWeek(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  char pattern[] = "/tmp/calendar-subscribed-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("cannot create the stores");
    return;
  }
  const fs::path base = pattern;
  for (bool counted : {true, false}) {
    fs::path folder = base / (counted ? "counted" : "until") / "subscribed";
    fs::create_directories(folder);
    std::ofstream(folder / "feed.ics", std::ios::binary) << subscribed_file(400, 300, counted);
  }
  pellora::platform::eventkit::EventStore counted(base / "counted"), until(base / "until");
  auto query = [](const pellora::platform::eventkit::EventStore& store) {
    return store.event_listing_matching(store.predicate_for_events(QUERY_START, QUERY_END));
  };
  const auto expected = query(until);
  const auto got = query(counted);
  time_against_floor(
      state, [&] { return query(counted); }, [&] { return query(until); }, "subscribed_ratio");
  std::error_code ignored;
  fs::remove_all(base, ignored);
  state.counters["subscribed_listed"] = static_cast<double>(got.occurrences.size());
  state.counters["subscribed_expected"] = static_cast<double>(expected.occurrences.size());
}
BENCHMARK(BM_SubscribedCalendarWeek)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Files built to keep the store busy, each filled up to the file size limit with events of one shape (the
// "lists_" ones with BY-lists as long as libical reads them), and a store of 20 of them (every shape, over
// again) listed as a whole. "<shape>_cpu_s" is the CPU time one
// listing of a store holding only that file takes, "worst_file_cpu_s" the largest of them, "store_cpu_s"
// the 20-file store's; "benign_file_cpu_s" is a file as large of ordinary meetings, the floor of
// "worst_file_ratio". "<shape>_ns_per_unit" is what a unit of the file's work cost, the worst of them
// "worst_ns_per_unit". "store_helper_cpu_s" and "store_helper_wall_s" are the calendar helper's whole
// process listing the 20-file store (its output, "store_helper_lines", written to a pipe and counted).
struct Hostile {
  const char* name;
  std::string (*event)(int i);
  const char* zone;  // a VTIMEZONE the file starts with, or ""
};

std::string hostile_event(int i, const std::string& start, const std::string& rest) {
  return "BEGIN:VEVENT\r\nUID:h" + std::to_string(i) + "\r\nDTSTART" + start + "\r\n" + rest + "END:VEVENT\r\n";
}

// A BY-part listing `low` to `high` (0 left out), after `extra`.
std::string by_list(const char* part, int low, int high, const std::string& extra = "") {
  std::string list = std::string(";") + part + "=" + extra;
  for (int v = low; v <= high; ++v) {
    if (v == 0) continue;
    if (list.back() != '=') list += ",";
    list += std::to_string(v);
  }
  return list;
}

// Weekdays with positions from `low` to `high` (0 for plain weekdays), up to the 384 entries libical reads.
std::string by_weekdays(int low, int high, std::size_t most = 384) {
  std::string list = ";BYDAY=";
  std::size_t n = 0;
  for (int position = low; position <= high; ++position) {
    for (const char* day : {"MO", "TU", "WE", "TH", "FR", "SA", "SU"}) {
      for (int sign : {1, -1}) {
        if (n == most || (position == 0 && sign < 0)) continue;
        list += (n++ == 0 ? "" : ",") + (position == 0 ? std::string() : std::to_string(sign * position)) + day;
      }
    }
  }
  return list;
}

// Every BY-part as long as libical reads it: twelve months, 55 week numbers, 385 days of the year, 31 days
// of the month, 384 weekdays, every hour, minute and second.
std::string longest_lists(const char* frequency, const char* count) {
  return std::string("RRULE:FREQ=") + frequency + count + by_list("BYMONTH", 1, 12) + by_list("BYWEEKNO", -2, 53) +
         by_list("BYYEARDAY", -19, 366) + by_list("BYMONTHDAY", 1, 31) + by_weekdays(0, 53) +
         by_list("BYHOUR", 0, 23, "0") + by_list("BYMINUTE", 0, 59, "0") + by_list("BYSECOND", 0, 60, "0");
}

const Hostile HOSTILE[] = {
    {"weekno",
     [](int i) {
       return hostile_event(i, ":20100104T090000Z",
                            "RRULE:FREQ=YEARLY;BYWEEKNO=1,2,3,4,5;BYMONTH=6,7,8;BYDAY=MO,TU,WE,TH,FR,SA,SU\r\n");
     },
     ""},
    {"weekno_counted",
     [](int i) {
       return hostile_event(i, ":00010104T090000Z",
                            "RRULE:FREQ=YEARLY;BYWEEKNO=1,2,3,4,5;BYMONTH=6,7,8;BYDAY=MO,TU,WE;COUNT=9\r\n");
     },
     ""},
    {"setpos_counted",
     [](int i) {
       return hostile_event(i, ":00010104T090000Z",
                            "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=40;COUNT=9\r\n");
     },
     ""},
    {"leap_monday_counted",
     [](int i) {
       return hostile_event(i, ":00010101T090000Z",
                            "RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO;COUNT=2000000\r\n");
     },
     ""},
    {"times_of_day",
     [](int i) {
       return hostile_event(i, ":20260101T000000Z",
                            "RRULE:FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,"
                            "13,14,15,16,17,18,19,20,21,22,23;BYMINUTE=0,5,10,15,20,25,30,35,40,45,50,55;"
                            "BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28\r\n");
     },
     ""},
    {"secondly_in_zone",
     [](int i) { return hostile_event(i, ";TZID=Busy:20260101T000000", "RRULE:FREQ=SECONDLY\r\n"); },
     "BEGIN:VTIMEZONE\r\nTZID:Busy\r\n"
     "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:00010325T020000\r\n"
     "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
     "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:00011028T030000\r\n"
     "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"},
    {"rdates",
     [](int i) {
       std::string dates;
       for (int d = 0; d < 200; ++d) {
         char date[40];
         std::snprintf(date, sizeof date, "RDATE:2026%02d%02dT%02d%02d00Z\r\n", 1 + d % 12, 1 + d % 28, d % 24,
                       i % 60);
         dates += date;
       }
       return hostile_event(i, ":20260101T000000Z", dates);
     },
     ""},
    {"lists_no_month_has",
     // The 384 weekday positions no month has, in every month.
     [](int i) {
       return hostile_event(i, ":20100104T090000Z",
                            "RRULE:FREQ=YEARLY;COUNT=10" + by_list("BYMONTH", 1, 12) + by_weekdays(6, 53) + "\r\n");
     },
     ""},
    {"lists_never_meet",
     // Long lists that never meet (weeks at the turn of the year, days of the year in summer), counted from
     // year 1.
     [](int i) {
       return hostile_event(i, ":00010104T090000Z",
                            "RRULE:FREQ=YEARLY;COUNT=10" + by_list("BYMONTH", 6, 8) + by_list("BYWEEKNO", -5, 5) +
                                by_list("BYYEARDAY", 152, 243) + by_list("BYMONTHDAY", -16, 15) + by_weekdays(0, 5) +
                                by_list("BYHOUR", 0, 23, "0") + by_list("BYMINUTE", 0, 59, "0") + "\r\n");
     },
     ""},
    {"lists_yearly_setpos",
     [](int i) {
       return hostile_event(i, ":00010101T000000Z",
                            longest_lists("YEARLY", ";COUNT=2000000000") + by_list("BYSETPOS", -385, -1) + "\r\n");
     },
     ""},
    {"lists_daily_setpos",
     [](int i) {
       return hostile_event(i, ":20100101T000000Z",
                            longest_lists("DAILY", "") + by_list("BYSETPOS", 1, 385) + "\r\n");
     },
     ""},
    {"lists_secondly",
     [](int i) {
       return hostile_event(i, ":20100101T000000Z",
                            "RRULE:FREQ=SECONDLY;COUNT=2000000000" + by_list("BYMONTH", 1, 12) +
                                by_list("BYYEARDAY", -19, 366) + by_list("BYMONTHDAY", -16, 15) + by_weekdays(0, 0) +
                                by_list("BYHOUR", 0, 23, "0") + by_list("BYMINUTE", 0, 59, "0") +
                                by_list("BYSECOND", 0, 60, "0") + "\r\n");
     },
     ""},
    {"value_lists",
     // Dates by the hundred on one line, each a property of its own to libical.
     [](int i) {
       std::string dates = "RDATE:20300101T000000Z", exceptions = "EXDATE:20260101T000000Z";
       for (int d = 1; d < 100; ++d) {
         char date[24];
         std::snprintf(date, sizeof date, ",2030%02d%02dT%02d%02d00Z", 1 + d % 12, 1 + d % 28, d % 24, i % 60);
         dates += date;
         std::snprintf(date, sizeof date, ",2026%02d%02dT%02d%02d00Z", 1 + d % 12, 1 + d % 28, d % 24, i % 60);
         exceptions += date;
       }
       return hostile_event(i, ":20260101T000000Z", dates + "\r\n" + exceptions + "\r\n");
     },
     ""},
    {"zone_history",
     [](int i) {
       // A zone of its own per event, with rules that end only after thousands of years.
       const std::string tzid = "Z" + std::to_string(i);
       return "BEGIN:VTIMEZONE\r\nTZID:" + tzid +
              "\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:00010325T020000\r\n"
              "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=99990101T000000Z\r\nEND:DAYLIGHT\r\n"
              "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:00011028T030000\r\n"
              "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=99990101T000000Z\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
              hostile_event(i, ";TZID=" + tzid + ":20260301T120000", "");
     },
     ""},
};

std::string filled_file(const Hostile& shape) {
  std::string text = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Hostile//EN\r\n") + shape.zone;
  const std::string end = "END:VCALENDAR\r\n";
  for (int i = 0;; ++i) {
    std::string event = shape.event(i);
    if (text.size() + event.size() + end.size() > (16u << 20)) break;
    text += event;
  }
  return text + end;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds of one year's listing of the store at `root`.
double listing_cpu_seconds(const fs::path& root) {
  pellora::platform::eventkit::EventStore store(root);
  constexpr double YEAR_START = 1767225600.0;  // 2026-01-01 00:00 UTC
  const double start = cpu_seconds();
  auto listing = store.event_listing_matching(store.predicate_for_events(YEAR_START, YEAR_START + 365 * 86400.0));
  benchmark::DoNotOptimize(listing);
  return cpu_seconds() - start;
}

// The units of work a year's reading of the file at `path` takes, as the store counts them.
double work_units(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pellora::platform::eventkit::ZoneCache zones;
  constexpr double YEAR_START = 1767225600.0;  // 2026-01-01 00:00 UTC
  return static_cast<double>(
      pellora::platform::eventkit::read_ics_listing(text, YEAR_START, YEAR_START + 365 * 86400.0, "", zones).work_used);
}

struct HelperRun {
  bool ran = false;
  double peak_mb = 0;  // resident MiB
  double cpu_s = 0;    // user and system
  double wall_s = 0;
  std::size_t lines = 0;
};

// Runs the calendar helper over `store` for `lookahead` minutes from `reference`.
HelperRun run_helper(const fs::path& store, long lookahead, double reference) {
  HelperRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("PELLORA_CALENDAR_STORE=", 0) != 0 && entry.rfind("TZ=", 0) != 0) env.push_back(entry);
  }
  env.push_back("PELLORA_CALENDAR_STORE=" + store.string());
  env.push_back("TZ=Europe/Berlin");
  std::vector<std::string> args = {VANTEL_CALENDAR_HELPER, std::to_string(lookahead), "0",
                                   std::to_string(static_cast<long long>(reference))};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[65536];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.lines += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
  }
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.ran = true;
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

void BM_HostileFiles(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  char pattern[] = "/tmp/calendar-hostile-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("cannot create the stores");
    return;
  }
  const fs::path base = pattern;
  std::vector<fs::path> singles;
  for (const Hostile& shape : HOSTILE) {
    const fs::path folder = base / shape.name / "calendar";
    fs::create_directories(folder);
    std::ofstream(folder / "hostile.ics", std::ios::binary) << filled_file(shape);
    singles.push_back(base / shape.name);
  }
  // Twenty files: every shape, then the first ones over again.
  const fs::path mixed = base / "store" / "calendar";
  fs::create_directories(mixed);
  for (std::size_t file = 0; file < 20; ++file) {
    const Hostile& shape = HOSTILE[file % std::size(HOSTILE)];
    std::error_code ignored;
    fs::copy_file(base / shape.name / "calendar" / "hostile.ics",
                  mixed / (std::string(shape.name) + "-" + std::to_string(file) + ".ics"), ignored);
  }
  {
    const fs::path folder = base / "benign" / "calendar";
    fs::create_directories(folder);
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp//Calendar Server//EN\r\n";
    text += BERLIN;
    for (int i = 0; text.size() < (16u << 20) - 4096; ++i) {
      const std::string file = event_file(0, i, false);
      const std::size_t begin = file.find("BEGIN:VEVENT"), end = file.find("END:VCALENDAR");
      text += file.substr(begin, end - begin);
    }
    std::ofstream(folder / "benign.ics", std::ios::binary) << text + "END:VCALENDAR\r\n";
  }
  std::vector<double> best(std::size(HOSTILE), std::numeric_limits<double>::infinity());
  double store_best = std::numeric_limits<double>::infinity(), benign_best = store_best;
  for (auto _ : state) {
    for (std::size_t i = 0; i < std::size(HOSTILE); ++i) best[i] = std::min(best[i], listing_cpu_seconds(singles[i]));
    benign_best = std::min(benign_best, listing_cpu_seconds(base / "benign"));
    const double store = listing_cpu_seconds(base / "store");
    store_best = std::min(store_best, store);
    state.SetIterationTime(store);
  }
  double worst = 0, worst_unit = 0;
  for (std::size_t i = 0; i < std::size(HOSTILE); ++i) {
    state.counters[std::string(HOSTILE[i].name) + "_cpu_s"] = best[i];
    worst = std::max(worst, best[i]);
    // What a unit of work cost: the bound on a file's time holds while this stays below half a microsecond.
    const double ns_per_unit = best[i] * 1e9 / work_units(singles[i] / "calendar" / "hostile.ics");
    state.counters[std::string(HOSTILE[i].name) + "_ns_per_unit"] = ns_per_unit;
    worst_unit = std::max(worst_unit, ns_per_unit);
  }
  state.counters["worst_ns_per_unit"] = worst_unit;
  state.counters["worst_file_cpu_s"] = worst;
  state.counters["benign_file_cpu_s"] = benign_best;
  state.counters["worst_file_ratio"] = worst / benign_best;
  state.counters["store_cpu_s"] = store_best;
  // The same store as a user meets it: the calendar helper's whole process, its answer written included.
  constexpr double YEAR_START = 1767225600.0;  // 2026-01-01 00:00 UTC
  const HelperRun helper = run_helper(base / "store", 365L * 24 * 60, YEAR_START);
  if (helper.ran) {
    state.counters["store_helper_cpu_s"] = helper.cpu_s;
    state.counters["store_helper_wall_s"] = helper.wall_s;
    state.counters["store_helper_lines"] = static_cast<double>(helper.lines);
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

void BM_YearWindowPeakMemory(benchmark::State& state) {
  char pattern[] = "/tmp/calendar-year-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("cannot create the store");
    return;
  }
  const fs::path base = pattern;
  write_store(base, true, 12500);
  constexpr double YEAR_START = 1767225600.0;  // 2026-01-01 00:00 UTC
  HelperRun year, week;
  for (auto _ : state) {
    year = run_helper(base, 365L * 24 * 60, YEAR_START);
    week = run_helper(base, 7L * 24 * 60, QUERY_START);
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  if (!year.ran || !week.ran) {
    state.SkipWithError("the calendar helper did not run");
    return;
  }
  state.counters["year_events"] = static_cast<double>(year.lines);
  state.counters["year_peak_mb"] = year.peak_mb;
  state.counters["week_peak_mb"] = week.peak_mb;
}
BENCHMARK(BM_YearWindowPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
// Last: what it leaves in this process's heap would count in the helper's peak, which starts as a fork.
BENCHMARK(BM_HostileFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
