#include "platform/eventkit/ics_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace pellora::platform::eventkit {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Seconds since 1970 of a UTC wall-clock time.
double utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return static_cast<double>(timegm(&t));
}

std::string calendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::string event(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

std::vector<std::pair<double, double>> spans(const std::vector<IcsOccurrence>& occurrences) {
  std::vector<std::pair<double, double>> out;
  for (const IcsOccurrence& o : occurrences) out.emplace_back(o.event.start_date, o.event.end_date);
  return out;
}

class IcsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

TEST_F(IcsReaderTest, PlacesTimesByTheirZone) {
  const double day_start = utc(2026, 1, 1), day_end = utc(2026, 1, 2);
  struct Case {
    const char* lines;
    double start, end;
  } cases[] = {
      // A system zone named without VTIMEZONE, UTC, and a floating time (the local zone, here UTC+1).
      {"DTSTART;TZID=America/New_York:20260101T090000\r\nDTEND;TZID=America/New_York:20260101T093000\r\n",
       utc(2026, 1, 1, 14), utc(2026, 1, 1, 14, 30)},
      {"DTSTART:20260101T090000Z\r\nDURATION:PT45M\r\n", utc(2026, 1, 1, 9), utc(2026, 1, 1, 9, 45)},
      {"DTSTART:20260101T090000\r\n", utc(2026, 1, 1, 8), utc(2026, 1, 1, 8)},
      // The file's own VTIMEZONE wins over the system zone of the same name.
      {"DTSTART;TZID=Office:20260101T090000\r\nDTEND;TZID=Office:20260101T100000\r\n", utc(2026, 1, 1, 6),
       utc(2026, 1, 1, 7)},
  };
  const std::string office_zone =
      "BEGIN:VTIMEZONE\r\nTZID:Office\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    auto got = read_ics_occurrences(calendar(office_zone + event(std::string("UID:a\r\n") + c.lines)), day_start,
                                    day_end, "");
    EXPECT_THAT(spans(got), ElementsAre(Pair(c.start, c.end)));
  }
}

TEST_F(IcsReaderTest, ZoneNamesThatAreNotPlainAreNeverOpened) {
  // A zone file reachable from the zoneinfo folder by a relative path: read as floating local time
  // (UTC+1 here), not as the Tokyo time of the file it names.
  char folder[] = "/tmp/ics-zone-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string zone = std::string(folder) + "/zone";
  {
    std::ifstream tokyo("/usr/share/zoneinfo/Asia/Tokyo", std::ios::binary);
    std::ofstream(zone, std::ios::binary) << tokyo.rdbuf();
  }
  for (const std::string& tzid : {"../../../../../../.." + zone, std::string("/../../../../../..") + zone}) {
    auto got = read_ics_occurrences(calendar(event("UID:z\r\nDTSTART;TZID=" + tzid + ":20260101T100000\r\n")),
                                    utc(2026, 1, 1), utc(2026, 1, 2), "");
    EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 1, 1, 9), utc(2026, 1, 1, 9)))) << tzid;
  }
  std::filesystem::remove_all(folder);
}

TEST_F(IcsReaderTest, AllDayEventsSpanLocalDays) {
  auto got = read_ics_occurrences(
      calendar(event("UID:d\r\nDTSTART;VALUE=DATE:20260328\r\nDTEND;VALUE=DATE:20260330\r\n") +
               event("UID:e\r\nDTSTART;VALUE=DATE:20260401\r\n")),
      utc(2026, 3, 1), utc(2026, 5, 1), "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].event.is_all_day);
  // Local midnights in Berlin, across the change to summer time on 29 March.
  EXPECT_EQ(got[0].event.start_date, utc(2026, 3, 27, 23));
  EXPECT_EQ(got[0].event.end_date, utc(2026, 3, 29, 22));
  EXPECT_EQ(got[1].event.start_date, utc(2026, 3, 31, 22));
  EXPECT_EQ(got[1].event.end_date, utc(2026, 4, 1, 22));
}

TEST_F(IcsReaderTest, ExpandsRecurrencesWithExceptionsAndMovedOccurrences) {
  // Weekly on Mondays 10:00 Berlin time; the 2nd of March is cancelled, the 9th moved to 14:00, and one
  // extra occurrence on Wednesday the 25th.
  std::string text = calendar(
      event("UID:weekly\r\nSUMMARY:Sync\r\nDTSTART;TZID=Europe/Berlin:20260216T100000\r\n"
            "DTEND;TZID=Europe/Berlin:20260216T103000\r\nRRULE:FREQ=WEEKLY;UNTIL=20260406T000000Z\r\n"
            "EXDATE;TZID=Europe/Berlin:20260302T100000\r\nRDATE;TZID=Europe/Berlin:20260325T100000\r\n") +
      event("UID:weekly\r\nSUMMARY:Sync (moved)\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260309T100000\r\n"
            "DTSTART;TZID=Europe/Berlin:20260309T140000\r\nDTEND;TZID=Europe/Berlin:20260309T150000\r\n"));
  auto got = read_ics_occurrences(text, utc(2026, 2, 20), utc(2026, 4, 1), "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 2, 23, 9), utc(2026, 2, 23, 9, 30)),
                                      Pair(utc(2026, 3, 9, 13), utc(2026, 3, 9, 14)),
                                      Pair(utc(2026, 3, 16, 9), utc(2026, 3, 16, 9, 30)),
                                      Pair(utc(2026, 3, 23, 9), utc(2026, 3, 23, 9, 30)),
                                      Pair(utc(2026, 3, 25, 9), utc(2026, 3, 25, 9, 30)),
                                      // Summer time: still 10:00 on the wall clock.
                                      Pair(utc(2026, 3, 30, 8), utc(2026, 3, 30, 8, 30))));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].event.title, "Sync (moved)");
  for (const IcsOccurrence& o : got) {
    EXPECT_EQ(o.group, 0u);
    EXPECT_EQ(o.event.calendar_item_external_identifier, "weekly");
  }
}

TEST_F(IcsReaderTest, FindsOccurrencesOfALongRunningRuleWithoutSteppingFromItsStart) {
  // Every minute since 1990: millions of steps before the window, far beyond the per-event bound.
  auto got = read_ics_occurrences(calendar(event("UID:m\r\nDTSTART:19900101T000000Z\r\nRRULE:FREQ=MINUTELY\r\n")),
                                  utc(2026, 6, 1, 12), utc(2026, 6, 1, 12, 3), "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 6, 1, 12), utc(2026, 6, 1, 12)),
                                      Pair(utc(2026, 6, 1, 12, 1), utc(2026, 6, 1, 12, 1)),
                                      Pair(utc(2026, 6, 1, 12, 2), utc(2026, 6, 1, 12, 2))));
  // A counted rule cannot be skipped ahead; the file's rules stop at the bound together instead of stalling.
  const std::string every_second = "DTSTART:19900101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\n";
  auto counted = read_ics_occurrences(
      calendar(event("UID:c\r\n" + every_second) + event("UID:d\r\n" + every_second)), utc(1990, 1, 1),
      utc(1990, 1, 10), "");
  EXPECT_LE(counted.size(), MAX_RECURRENCE_STEPS_PER_FILE + 2);
  EXPECT_GE(counted.size(), MAX_RECURRENCE_STEPS_PER_FILE);
}

TEST_F(IcsReaderTest, MatchesOccurrencesOverlappingTheWindow) {
  const double from = utc(2026, 1, 1, 10), to = utc(2026, 1, 1, 11);
  struct Case {
    const char* dates;
    bool listed;
  } cases[] = {
      {"DTSTART:20260101T090000Z\r\nDTEND:20260101T100000Z\r\n", false},  // ends as the window starts
      {"DTSTART:20260101T090000Z\r\nDTEND:20260101T100100Z\r\n", true},
      {"DTSTART:20260101T100000Z\r\n", true},                              // no duration, at the start
      {"DTSTART:20260101T105900Z\r\nDTEND:20260101T120000Z\r\n", true},
      {"DTSTART:20260101T110000Z\r\nDTEND:20260101T120000Z\r\n", false},  // starts as the window ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dates);
    auto got = read_ics_occurrences(calendar(event(std::string("UID:w\r\n") + c.dates)), from, to, "");
    EXPECT_EQ(got.size(), c.listed ? 1u : 0u);
  }
}

TEST_F(IcsReaderTest, ReadsEventsBefore1970) {
  auto got = read_ics_occurrences(calendar(event("UID:old\r\nDTSTART:19691231T230000Z\r\nDURATION:PT30M\r\n")),
                                  -7200, 0, "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(-3600.0, -1800.0)));
}

TEST_F(IcsReaderTest, ReadsTheDescriptiveFields) {
  std::string text = calendar(
      event("UID:full\r\nSUMMARY:Plan\\, review\r\nLOCATION:Room 4\r\nDESCRIPTION:line one\\nline two\r\n"
            "URL:https://example.com/a?b=c\r\nSTATUS:CANCELLED\r\nDTSTART:20260101T100000Z\r\n"
            "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
            "ATTENDEE;PARTSTAT=TENTATIVE:mailto:nameless@example.com\r\n"
            "ATTENDEE;CN=Me;PARTSTAT=DECLINED:MAILTO:Me@Example.com\r\n"
            "ATTENDEE;CN=Bo:mailto:bo@example.com\r\n") +
      event("DTSTART:20260101T100000Z\r\nSUMMARY:\r\nLOCATION:\r\n") + event("UID:bare\r\nDTSTART:20260101T100000Z\r\n"));
  auto got = read_ics_occurrences(text, utc(2026, 1, 1), utc(2026, 1, 2), "me@example.com");
  ASSERT_EQ(got.size(), 3u);

  const Event& full = got[0].event;
  EXPECT_EQ(full.title, "Plan, review");
  EXPECT_EQ(full.location, "Room 4");
  EXPECT_EQ(full.notes, "line one\nline two");
  EXPECT_EQ(full.url, "https://example.com/a?b=c");
  EXPECT_EQ(full.status, EVENT_STATUS_CANCELED);
  ASSERT_TRUE(full.attendees.has_value());
  ASSERT_EQ(full.attendees->size(), 4u);
  const auto& a = *full.attendees;
  EXPECT_EQ(a[0].name, "Ann");
  EXPECT_EQ(a[0].participant_status, PARTICIPANT_ACCEPTED);
  EXPECT_FALSE(a[0].is_current_user);
  EXPECT_FALSE(a[1].name.has_value());
  EXPECT_EQ(a[1].participant_status, PARTICIPANT_TENTATIVE);
  EXPECT_TRUE(a[2].is_current_user);
  EXPECT_EQ(a[2].participant_status, PARTICIPANT_DECLINED);
  EXPECT_EQ(a[3].participant_status, PARTICIPANT_PENDING);

  const Event& untitled = got[1].event;  // no UID: an event of its own
  EXPECT_EQ(got[1].group, 1u);
  EXPECT_EQ(untitled.title, "");  // written empty: present, unlike an absent one
  EXPECT_EQ(untitled.location, "");
  EXPECT_FALSE(untitled.calendar_item_external_identifier.has_value());

  const Event& bare = got[2].event;
  EXPECT_EQ(got[2].group, 2u);
  EXPECT_FALSE(bare.title.has_value());
  EXPECT_FALSE(bare.location.has_value());
  EXPECT_FALSE(bare.notes.has_value());
  EXPECT_FALSE(bare.url.has_value());
  EXPECT_FALSE(bare.attendees.has_value());
  EXPECT_EQ(bare.status, EVENT_STATUS_NONE);
}

TEST_F(IcsReaderTest, UnreadableTextYieldsNothingAndSaysNothing) {
  const std::string timed = event("UID:x\r\nDTSTART:20260101T100000Z\r\n");
  for (std::string text : {std::string(), std::string("not a calendar"), calendar(event("UID:x\r\n")),
                           std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:2026"),
                           "END:VCALENDAR\r\n" + calendar(timed), calendar(timed) + "end;x=1:VCALENDAR\n",
                           calendar(timed + "END:VEVENT\r\n"), "BEGIN:VCALENDAR\r\n" + timed,
                           calendar("BEGIN\r\n" + timed + "END:VEVENT\r\n")}) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(read_ics_occurrences(text, 0, 4e9, "").empty()) << text;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << text;
  }
  // Folded lines are read as one: this file holds two whole events.
  const std::string folded = calendar(
      "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20260101T100000Z\r\nEN\r\n D:VEVENT\r\n"
      "BEG\n\tIN:VEVENT\r\nUID:y\r\nDTSTART:20260101T100000Z\r\nEND:VEVENT\r\n");
  EXPECT_EQ(read_ics_occurrences(folded, 0, 4e9, "").size(), 2u);
}

}  // namespace
}  // namespace pellora::platform::eventkit
