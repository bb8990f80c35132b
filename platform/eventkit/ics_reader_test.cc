#include "platform/eventkit/ics_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/civil_date.h"
#include "platform/eventkit/ics_lines.h"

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
  // More occurrences in the window than one event may give: each event gives as many as it may, and the
  // reading says so.
  const std::string every_second = "DTSTART:19900101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\n";
  ZoneCache zones;
  IcsReading counted =
      read_ics_file(calendar(event("UID:c\r\n" + every_second) + event("UID:d\r\n" + every_second)),
                    utc(1990, 1, 1), utc(1990, 1, 10), "", zones);
  EXPECT_EQ(counted.occurrences.size(), 2 * MAX_OCCURRENCES_PER_EVENT);
  EXPECT_EQ(counted.limit, "100000 occurrences of one event");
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


std::vector<std::string> titles(const std::vector<IcsOccurrence>& occurrences) {
  std::vector<std::string> out;
  for (const IcsOccurrence& o : occurrences) out.push_back(o.event.title.value_or("<none>"));
  return out;
}

const std::string NORMAL_EVENT = event("UID:normal\r\nSUMMARY:normal\r\nDTSTART:20260301T100000Z\r\n");

std::string zone_with_rule(const std::string& rule) {
  return "BEGIN:VTIMEZONE\r\nTZID:Hostile\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:" + rule + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
}

TEST_F(IcsReaderTest, HostileRulesAndZoneDefinitionsCostLittleAndSpoilNothingElse) {
  // Each of these used to keep libical busy for seconds to forever; the file's other event still counts.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"never-matching minutely rule",
       calendar(event("UID:h\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\r\n") +
                NORMAL_EVENT)},
      {"never-matching secondly rule",
       calendar(event("UID:h\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=SECONDLY;BYMONTH=4;BYMONTHDAY=31\r\n") +
                NORMAL_EVENT)},
      {"never-matching daily rule",
       calendar(event("UID:h\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=-30\r\n") +
                NORMAL_EVENT)},
      {"never-matching days of the year",
       calendar(event("UID:h\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=DAILY;BYYEARDAY=100,-300;BYMONTH=2\r\n") +
                NORMAL_EVENT)},
      {"secondly rule matching only in leap years",
       calendar(event("UID:h\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29\r\n") +
                NORMAL_EVENT)},
      {"zone changing every minute",
       calendar(zone_with_rule("FREQ=MINUTELY") +
                event("UID:h\r\nDTSTART;TZID=Hostile:20260301T120000\r\n") + NORMAL_EVENT)},
      {"zone changing every second",
       calendar(zone_with_rule("FREQ=SECONDLY;INTERVAL=1") +
                event("UID:h\r\nDTSTART;TZID=Hostile:20260301T120000\r\n") + NORMAL_EVENT)},
      {"zone changing every minute of the year",
       calendar(zone_with_rule("FREQ=YEARLY;BYHOUR=0,1,2,3;BYMINUTE=0,10,20,30,40,50") +
                event("UID:h\r\nDTSTART;TZID=Hostile:20260301T120000\r\n") + NORMAL_EVENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_ics_occurrences(c.text, utc(2026, 3, 1), utc(2026, 3, 2), "");
    EXPECT_THAT(titles(got), ::testing::Contains("normal"));
  }
  // A yearly zone rule that never occurs (30 February) leaves the offset its start gave, however late the
  // time asked about.
  auto got = read_ics_occurrences(calendar(zone_with_rule("FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30") +
                                           event("UID:h\r\nDTSTART;TZID=Hostile:90000301T120000\r\n")),
                                  utc(9000, 3, 1), utc(9000, 3, 2), "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(utc(9000, 3, 1, 10), utc(9000, 3, 1, 10))));
  // A refused definition without a system zone of its name keeps the offset of its latest observance
  // (+02:00).
  got = read_ics_occurrences(calendar(zone_with_rule("FREQ=MINUTELY") +
                                      event("UID:h\r\nDTSTART;TZID=Hostile:20260301T120000\r\n")),
                             utc(2026, 3, 1), utc(2026, 3, 2), "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 3, 1, 10), utc(2026, 3, 1, 10))));
}

// Which occurrences the window can show is judged on the wall clock, except near a change of the zone's
// offset: a rule every minute across the spring change (02:00 becomes 03:00 in Berlin, at 01:00 UTC)
// lists each minute of a window that starts and ends beside it, the skipped hour's times once.
TEST_F(IcsReaderTest, AWindowAtAnOffsetChangeShowsEachOccurrenceOnce) {
  const std::string text = calendar(event(
      "UID:m\r\nDTSTART;TZID=Europe/Berlin:20260320T000000\r\nRRULE:FREQ=MINUTELY\r\n"));
  auto got = read_ics_occurrences(text, utc(2026, 3, 29, 0, 30), utc(2026, 3, 29, 1, 30), "");
  ASSERT_EQ(got.size(), 60u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].event.start_date, utc(2026, 3, 29, 0, 30) + 60.0 * static_cast<double>(i));
  }
}

TEST_F(IcsReaderTest, AFileAtItsWorkLimitKeepsWhatWasFoundAndSaysWhichLimit) {
  const std::string text = calendar(
      event("UID:f\r\nSUMMARY:first\r\nDTSTART:20260301T080000Z\r\n") +
      event("UID:r\r\nSUMMARY:daily\r\nDTSTART:20260101T100000Z\r\nRRULE:FREQ=DAILY\r\nEXDATE:20260302T100000Z\r\n") +
      event("UID:l\r\nSUMMARY:last\r\nDTSTART:20260303T080000Z\r\n"));
  ZoneCache zones;
  IcsReading whole = read_ics_file(text, utc(2026, 3, 1), utc(2026, 3, 8), "", zones);
  EXPECT_EQ(whole.occurrences.size(), 8u);
  EXPECT_EQ(whole.limit, "");
  // The text's reading and parsing take their share first. The rule is expanded from three days before the window (its
  // margin) to a day after it: 24 units for its twelve days (a day looked at and an occurrence taken each),
  // then each occurrence the window may show takes 4 more: 12 list the 1st to the 3rd of March, of which
  // the 1st and the 3rd are listed (the 2nd is an exception). The event after it is never reached.
  const uint64_t units = text.size() / BYTES_PER_WORK_UNIT +
                         prepare_calendar_text(text)->lines * UNITS_PER_PARSED_LINE + 24 +
                         3 * UNITS_PER_LISTED_OCCURRENCE;
  IcsReading cut = read_ics_file(text, utc(2026, 3, 1), utc(2026, 3, 8), "", zones, units);
  EXPECT_THAT(titles(cut.occurrences), ElementsAre("first", "daily", "daily"));
  EXPECT_EQ(cut.limit, std::to_string(units) + " units of work");
  // The same answer every time: the limit counts work, not time.
  EXPECT_EQ(spans(read_ics_file(text, utc(2026, 3, 1), utc(2026, 3, 8), "", zones, units).occurrences),
            spans(cut.occurrences));
  // A file whose text alone takes more than its units is not parsed at all.
  EXPECT_EQ(read_ics_file(text, utc(2026, 3, 1), utc(2026, 3, 8), "", zones, 2).limit, "2 units of work");
}

TEST_F(IcsReaderTest, LongLinesReadInLinearTime) {
  // A text value as long as the file limit allows is kept whole; any other overlong line is left out.
  const std::string long_text(MAX_CALENDAR_FILE_BYTES - 4096, 'x');
  auto got = read_ics_occurrences(
      calendar(event("UID:l\r\nDTSTART:20260101T100000Z\r\nDESCRIPTION:" + long_text + "\r\n")), utc(2026, 1, 1),
      utc(2026, 1, 2), "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event.notes, long_text);
  std::string folded = "X-ALT-DESC:";
  for (int i = 0; i < 100000; ++i) folded += std::string(70, 'y') + "\r\n ";
  got = read_ics_occurrences(calendar(event("UID:l\r\nSUMMARY:kept\r\nDTSTART:20260101T100000Z\r\n" + folded +
                                            "\r\n")),
                             utc(2026, 1, 1), utc(2026, 1, 2), "");
  EXPECT_THAT(titles(got), ElementsAre("kept"));
}

TEST_F(IcsReaderTest, SubscribedCalendarShapedFilesListEveryEvent) {
  // Series with COUNT started years before the window: what came before is counted by whole periods, so
  // no series is left out however many there are.
  auto stamp = [](int year, int month, int day, int hour) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d0000Z", year, month, day, hour);
    return std::string(text);
  };
  std::string weekly, daily;
  for (int i = 0; i < 400; ++i) {
    weekly += event("UID:w" + std::to_string(i) + "\r\nDTSTART:" + stamp(2019, 1, 7 + i % 7, 8 + i % 10) +
                    "\r\nDURATION:PT30M\r\nRRULE:FREQ=WEEKLY;COUNT=1000\r\n");
  }
  weekly += event("UID:single\r\nDTSTART:20260304T120000Z\r\n");
  for (int i = 0; i < 300; ++i) {
    daily += event("UID:d" + std::to_string(i) + "\r\nDTSTART:" + stamp(2024, 1, 1 + i % 28, 8 + i % 10) +
                   "\r\nRRULE:FREQ=DAILY;COUNT=1000\r\n");
  }
  const std::string hourly = event("UID:h\r\nDTSTART:20100101T001500Z\r\nRRULE:FREQ=HOURLY;COUNT=1000000000\r\n");
  struct Case {
    const char* what;
    std::string text;
    double from, to;
    std::size_t listed;
  } cases[] = {
      {"400 weekly series and one event", calendar(weekly), utc(2026, 3, 2), utc(2026, 3, 9), 401},
      {"300 daily series", calendar(daily), utc(2026, 3, 1), utc(2026, 3, 31), 9000},
      {"an hourly series of a billion", calendar(hourly), utc(2026, 3, 2), utc(2026, 3, 9), 168},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZoneCache zones;
    IcsReading reading = read_ics_file(c.text, c.from, c.to, "", zones);
    EXPECT_EQ(reading.occurrences.size(), c.listed);
    EXPECT_EQ(reading.limit, "");
  }
}

TEST_F(IcsReaderTest, ACountedSeriesFarFromItsStartKeepsItsChanges) {
  // Mondays 10:00 UTC from 7 January 2019, 376 of them: the last on 16 March 2026. In the window the 2nd
  // is moved to Tuesday, the 9th is an exception (still counted: COUNT counts what the rule gives), and an
  // extra date follows the last.
  const std::string text = calendar(
      event("UID:c\r\nSUMMARY:Series\r\nDTSTART:20190107T100000Z\r\nDURATION:PT30M\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=376\r\nEXDATE:20260309T100000Z\r\nRDATE:20260320T100000Z\r\n") +
      event("UID:c\r\nSUMMARY:Moved\r\nRECURRENCE-ID:20260302T100000Z\r\nDTSTART:20260303T140000Z\r\n"
            "DURATION:PT30M\r\n"));
  auto got = read_ics_occurrences(text, utc(2026, 3, 1), utc(2026, 4, 1), "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 3, 3, 14), utc(2026, 3, 3, 14, 30)),
                                      Pair(utc(2026, 3, 16, 10), utc(2026, 3, 16, 10, 30)),
                                      Pair(utc(2026, 3, 20, 10), utc(2026, 3, 20, 10, 30))));
  EXPECT_THAT(titles(got), ElementsAre("Moved", "Series", "Series"));
}

// One event's lines and the starts it must have in [from, to).
struct StartsCase {
  const char* lines;
  double from, to;
  std::vector<double> starts;
};

template <std::size_t N>
void expect_starts(const StartsCase (&cases)[N]) {
  for (const StartsCase& c : cases) {
    SCOPED_TRACE(c.lines);
    std::vector<double> starts;
    for (const IcsOccurrence& o :
         read_ics_occurrences(calendar(event(std::string("UID:e\r\n") + c.lines)), c.from, c.to, "")) {
      starts.push_back(o.event.start_date);
    }
    EXPECT_EQ(starts, c.starts);
  }
}

TEST_F(IcsReaderTest, RulesBelowDailyKeepTheirPhase) {
  const StartsCase cases[] = {
      {"DTSTART:20240101T001500Z\r\nRRULE:FREQ=HOURLY;INTERVAL=5\r\n", utc(2025, 3, 20), utc(2025, 3, 20, 12),
       {utc(2025, 3, 20, 4, 15), utc(2025, 3, 20, 9, 15)}},
      {"DTSTART:20240101T000000Z\r\nRRULE:FREQ=MINUTELY;INTERVAL=7\r\n", utc(2025, 3, 20), utc(2025, 3, 20, 0, 20),
       {utc(2025, 3, 20, 0, 6), utc(2025, 3, 20, 0, 13)}},
      {"DTSTART:20240101T011000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=2;BYMINUTE=0,30\r\n", utc(2025, 3, 20),
       utc(2025, 3, 20, 4),
       {utc(2025, 3, 20, 1), utc(2025, 3, 20, 1, 30), utc(2025, 3, 20, 3), utc(2025, 3, 20, 3, 30)}},
      {"DTSTART:20240101T000000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=3;BYDAY=SA\r\n", utc(2025, 3, 21, 20),
       utc(2025, 3, 22, 5), {utc(2025, 3, 22, 0), utc(2025, 3, 22, 3)}},
      {"DTSTART:20250320T000000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=5;COUNT=3\r\n", utc(2025, 3, 20, 1),
       utc(2025, 3, 21), {utc(2025, 3, 20, 5), utc(2025, 3, 20, 10)}},
      {"DTSTART:20250320T000000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=4;UNTIL=20250320T080000Z\r\n", utc(2025, 3, 20, 1),
       utc(2025, 3, 21), {utc(2025, 3, 20, 4), utc(2025, 3, 20, 8)}},
  };
  expect_starts(cases);
}

TEST_F(IcsReaderTest, RulesStepThroughWallClockTime) {
  const StartsCase cases[] = {
      // Daily 02:15 New York from the day that skips 02:00 to 03:00: 03:15 that day, 02:15 after it.
      {"DTSTART;TZID=America/New_York:20240310T021500\r\nRRULE:FREQ=DAILY\r\n", utc(2024, 3, 10),
       utc(2024, 3, 12), {utc(2024, 3, 10, 7, 15), utc(2024, 3, 11, 6, 15)}},
      // First Wednesday 02:15 Berlin, first written on a day that skips that hour.
      {"DTSTART;TZID=Europe/Berlin:20230326T021500\r\nRRULE:FREQ=MONTHLY;BYDAY=1WE\r\n", utc(2023, 3, 26),
       utc(2023, 3, 27), {utc(2023, 3, 26, 1, 15)}},
      {"DTSTART;TZID=Europe/Berlin:20230326T021500\r\nRRULE:FREQ=MONTHLY;BYDAY=1WE\r\n", utc(2024, 3, 6),
       utc(2024, 3, 7), {utc(2024, 3, 6, 1, 15)}},
      // An UNTIL in UTC is read in the event's zone: the last one is 09:00 EDT on the 12th.
      {"DTSTART;TZID=America/New_York:20240309T090000\r\nRRULE:FREQ=DAILY;UNTIL=20240312T130000Z\r\n",
       utc(2024, 3, 9), utc(2024, 3, 14),
       {utc(2024, 3, 9, 14), utc(2024, 3, 10, 13), utc(2024, 3, 11, 13), utc(2024, 3, 12, 13)}},
      // A time that occurs twice is its first occurrence (still daylight time).
      {"DTSTART;TZID=America/New_York:20241103T013000\r\n", utc(2024, 11, 3), utc(2024, 11, 4),
       {utc(2024, 11, 3, 5, 30)}},
      // Every 5 hours from a floating 00:15 steps through Berlin's wall clock: 01:15, 06:15 and 11:15 on the
      // day the clocks go forward.
      {"DTSTART:20240330T001500\r\nRRULE:FREQ=HOURLY;INTERVAL=5\r\n", utc(2024, 3, 31), utc(2024, 3, 31, 10),
       {utc(2024, 3, 31, 0, 15), utc(2024, 3, 31, 4, 15), utc(2024, 3, 31, 9, 15)}},
  };
  expect_starts(cases);
}

TEST_F(IcsReaderTest, PeriodsEndWhereTheySay) {
  const std::string text = calendar(event(
      "UID:p\r\nDTSTART:20231201T100000Z\r\nDURATION:PT30M\r\n"
      "RDATE;VALUE=PERIOD:20231213T200000Z/20231213T230000Z,20231214T200000Z/PT2H\r\n"
      "RDATE;TZID=America/New_York;VALUE=PERIOD:20231215T090000/20231215T093000\r\n"
      "RDATE:20231216T100000Z\r\n"));
  EXPECT_THAT(spans(read_ics_occurrences(text, utc(2023, 12, 13), utc(2023, 12, 17), "")),
              ElementsAre(Pair(utc(2023, 12, 13, 20), utc(2023, 12, 13, 23)),
                          Pair(utc(2023, 12, 14, 20), utc(2023, 12, 14, 22)),
                          Pair(utc(2023, 12, 15, 14), utc(2023, 12, 15, 14, 30)),
                          Pair(utc(2023, 12, 16, 10), utc(2023, 12, 16, 10, 30))));
}

TEST_F(IcsReaderTest, ChangesToThisAndFutureOccurrencesCarryOn) {
  // Weekly on Mondays 10:00 UTC; from the 19th on an hour later, an hour long and renamed; the 26th moved
  // once more on its own.
  const std::string text = calendar(
      event("UID:s\r\nSUMMARY:Standup\r\nDTSTART:20260105T100000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=WEEKLY\r\n") +
      event("UID:s\r\nSUMMARY:Standup (new time)\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20260119T100000Z\r\n"
            "DTSTART:20260119T110000Z\r\nDTEND:20260119T120000Z\r\n") +
      event("UID:s\r\nSUMMARY:Standup (moved)\r\nRECURRENCE-ID:20260126T100000Z\r\nDTSTART:20260126T150000Z\r\n"
            "DURATION:PT15M\r\n"));
  auto got = read_ics_occurrences(text, utc(2026, 1, 12), utc(2026, 2, 7), "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 1, 12, 10), utc(2026, 1, 12, 10, 30)),
                                      Pair(utc(2026, 1, 19, 11), utc(2026, 1, 19, 12)),
                                      Pair(utc(2026, 1, 26, 15), utc(2026, 1, 26, 15, 15)),
                                      Pair(utc(2026, 2, 2, 11), utc(2026, 2, 2, 12))));
  EXPECT_THAT(titles(got), ElementsAre("Standup", "Standup (new time)", "Standup (moved)", "Standup (new time)"));

  // Moved a day later in Berlin time from the Saturday before the clocks go forward: still 10:00 after it.
  const std::string local = calendar(
      event("UID:l\r\nDTSTART;TZID=Europe/Berlin:20260321T100000\r\nDURATION:PT30M\r\nRRULE:FREQ=WEEKLY\r\n") +
      event("UID:l\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20260328T100000\r\n"
            "DTSTART;TZID=Europe/Berlin:20260329T100000\r\nDURATION:PT30M\r\n"));
  EXPECT_THAT(spans(read_ics_occurrences(local, utc(2026, 3, 27), utc(2026, 4, 6), "")),
              ElementsAre(Pair(utc(2026, 3, 29, 8), utc(2026, 3, 29, 8, 30)),
                          Pair(utc(2026, 4, 5, 8), utc(2026, 4, 5, 8, 30))));
}

TEST_F(IcsReaderTest, TheNewestRevisionOfAnEventIsCurrent) {
  // Two copies of one daily event; the current one brings its own title and exceptions.
  struct Case {
    const char* first;
    const char* second;
    const char* current;
    std::size_t occurrences;
  } cases[] = {
      {"SEQUENCE:0\r\n", "SEQUENCE:1\r\nEXDATE:20260302T100000Z\r\n", "second", 2},
      {"SEQUENCE:2\r\n", "SEQUENCE:1\r\nEXDATE:20260302T100000Z\r\n", "first", 3},
      {"DTSTAMP:20260101T000000Z\r\n", "DTSTAMP:20260102T000000Z\r\n", "second", 3},
      {"SEQUENCE:1\r\nDTSTAMP:20260101T000000Z\r\n", "SEQUENCE:1\r\nDTSTAMP:20251201T000000Z\r\n", "first", 3},
      {"", "", "first", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "/" + c.second);
    const std::string daily = "UID:rev\r\nDTSTART:20260301T100000Z\r\nRRULE:FREQ=DAILY\r\n";
    auto got = read_ics_occurrences(calendar(event(daily + "SUMMARY:first\r\n" + c.first) +
                                             event(daily + "SUMMARY:second\r\n" + c.second)),
                                    utc(2026, 3, 1), utc(2026, 3, 4), "");
    EXPECT_EQ(titles(got), std::vector<std::string>(c.occurrences, c.current));
  }
}

TEST_F(IcsReaderTest, TextIsKeptAsWritten) {
  struct Case {
    const char* line;
    std::string title;
  } cases[] = {
      {"SUMMARY:Planning  ", "Planning  "},
      {"SUMMARY;LANGUAGE=en:  Both ends\t", "  Both ends\t"},
      {"SUMMARY:a\\, b\\; c\\nd\\Ne\\\\f\\x", "a, b; c\nd\ne\\f\\x"},
      {"SUMMARY;X-NOTE=\"a:b\":quoted colon", "quoted colon"},
      {"summary:lower-case name", "lower-case name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = read_ics_occurrences(calendar(event(std::string("UID:t\r\nDTSTART:20260101T100000Z\r\n") + c.line +
                                                   "\r\n")),
                                    utc(2026, 1, 1), utc(2026, 1, 2), "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event.title, c.title);
  }
}

std::string zone_text(const std::string& tzid, const std::string& observances) {
  return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n" + observances + "END:VTIMEZONE\r\n";
}

std::string observance(const char* kind, const char* from, const char* to, const char* start, const char* rule) {
  std::string text = std::string("BEGIN:") + kind + "\r\nTZOFFSETFROM:" + from + "\r\nTZOFFSETTO:" + to +
                     "\r\nDTSTART:" + start + "\r\n";
  if (*rule != '\0') text += std::string("RRULE:") + rule + "\r\n";
  return text + "END:" + kind + "\r\n";
}

// Central European rules as calendar servers write them, with the year their rules start in.
std::string central_european(const std::string& first_year) {
  return observance("DAYLIGHT", "+0100", "+0200", (first_year + "0329T020000").c_str(),
                    "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU") +
         observance("STANDARD", "+0200", "+0100", (first_year + "1025T030000").c_str(),
                    "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU");
}

TEST_F(IcsReaderTest, ZoneDefinitionsGiveTheOffsetsTheirRulesSay) {
  const Zone berlin = *system_zone("Europe/Berlin");
  struct Case {
    const char* what;
    std::string observances;
    // Wall-clock times (as UTC readings) whose instants must match the system's Berlin zone.
    std::vector<double> walls;
  } cases[] = {
      {"rules from 1970", central_european("1970"),
       {utc(2026, 1, 15, 12), utc(2026, 3, 29, 1, 59), utc(2026, 3, 29, 2, 30), utc(2026, 3, 29, 3),
        utc(2026, 7, 1, 9), utc(2026, 10, 25, 2, 30), utc(2026, 10, 25, 3), utc(1999, 12, 31, 23),
        utc(2400, 7, 1, 9), utc(9999, 12, 31, 23, 59)}},
      {"rules from year 1", central_european("0001"),
       {utc(2026, 3, 29, 2, 30), utc(2026, 7, 1, 9), utc(2026, 10, 25, 2, 30), utc(2027, 1, 1)}},
      {"Sunday on or after the 25th",
       observance("DAYLIGHT", "+0100", "+0200", "19810329T020000",
                  "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=25,26,27,28,29,30,31;BYDAY=SU") +
           observance("STANDARD", "+0200", "+0100", "19961027T030000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
       {utc(2026, 3, 29, 2, 30), utc(2026, 7, 1, 9), utc(2026, 10, 25, 2, 30), utc(2031, 3, 30, 2, 30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZoneCache zones;
    const ZoneCache::Definition& definition = zones.definition(zone_text("Office", c.observances));
    ASSERT_TRUE(definition.zone.has_value());
    ASSERT_EQ(definition.zone->kind, Zone::DEFINED);
    for (double wall : c.walls) {
      SCOPED_TRACE(wall);
      int64_t at = static_cast<int64_t>(wall);
      EXPECT_EQ(instant_of(*definition.zone, at), instant_of(berlin, at));
      EXPECT_EQ(wall_seconds_at(*definition.zone, at), wall_seconds_at(berlin, at));
    }
  }
}

TEST_F(IcsReaderTest, ZoneRulesChangeOnlyWhereTheirRuleSays) {
  // Summer time from DTSTART 2024-03-31 by each rule, winter time from the last Sunday of October.
  struct Case {
    const char* rule;
    double instant;
    int offset;
  } cases[] = {
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=3", utc(2026, 7, 1), 7200},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=3", utc(2027, 7, 1), 3600},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20260330T000000Z", utc(2026, 7, 1), 7200},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20260330T000000Z", utc(2027, 7, 1), 3600},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=400", utc(2423, 7, 1), 7200},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=400", utc(2424, 7, 1), 3600},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", utc(2028, 7, 1), 7200},  // leap years only
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", utc(2027, 7, 1), 3600},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", utc(2026, 7, 1), 3600},  // never after DTSTART
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", utc(2024, 7, 1), 7200},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=5SU", utc(2026, 7, 1), 7200},  // 29 March 2026
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=5SU", utc(2027, 7, 1), 3600},  // March 2027 has four Sundays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + std::to_string(c.instant));
    ZoneCache zones;
    const std::optional<Zone> zone =
        zones
            .definition(zone_text("Office", observance("DAYLIGHT", "+0100", "+0200", "20240331T020000", c.rule) +
                                                observance("STANDARD", "+0200", "+0100", "20241027T030000",
                                                           "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU")))
            .zone;
    ASSERT_TRUE(zone.has_value());
    const int64_t at = static_cast<int64_t>(c.instant);
    EXPECT_EQ(wall_seconds_at(*zone, at) - at, c.offset);
  }
}

// The day of the `nth` (negative: from the end) Sunday of a month, as days since 1970.
int64_t nth_sunday(int year, unsigned month, int nth) {
  const int64_t first = days_from_civil(year, month, 1);
  const int64_t last = first + days_in_month(year, month) - 1;
  auto weekday = [](int64_t day) { return ((day + 4) % 7 + 7) % 7; };  // 0 for Sunday
  if (nth > 0) return first + (7 - weekday(first)) % 7 + 7 * (nth - 1);
  return last - weekday(last) + 7 * (nth + 1);
}

std::string compact(int64_t day, int hour) {
  char text[32];
  const CivilDate date = civil_from_days(day);
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d0000", static_cast<int>(date.year), date.month, date.day, hour);
  return text;
}

// A zone's whole history as calendar programs export it: local mean time until 1847, then single summers
// (56 observances), then thirteen stretches of four years each with yearly rules that end (26), then the
// two rules still running: 85 observances, 28 of them yearly rules. Each change, as an instant, with the
// offset after it.
struct History {
  std::string text;
  std::vector<std::pair<int64_t, int>> changes;
};

History full_history() {
  History history;
  std::string observances = "BEGIN:STANDARD\r\nTZOFFSETFROM:-000115\r\nTZOFFSETTO:+0000\r\nDTSTART:18471201T000000\r\n"
                            "END:STANDARD\r\n";
  history.changes.emplace_back(days_from_civil(1847, 12, 1) * 86400 + 75, 0);
  for (int year = 1916; year <= 1943; ++year) {
    const int64_t summer = nth_sunday(year, 4, 3), winter = nth_sunday(year, 10, 1);
    observances += observance("DAYLIGHT", "+0000", "+0100", compact(summer, 2).c_str(), "") +
                   observance("STANDARD", "+0100", "+0000", compact(winter, 3).c_str(), "");
    history.changes.emplace_back(summer * 86400 + 2 * 3600, 3600);
    history.changes.emplace_back(winter * 86400 + 2 * 3600, 0);
  }
  for (int stretch = 0; stretch < 13; ++stretch) {
    const int first = 1944 + 4 * stretch, last = first + 3;
    // Stretches alternate between the last Sunday of March and the first of April, and between the last
    // and the fourth Sunday of October.
    const unsigned summer_month = stretch % 2 == 0 ? 3 : 4;
    const int summer_nth = stretch % 2 == 0 ? -1 : 1, winter_nth = stretch % 2 == 0 ? -1 : 4;
    const std::string summer_rule = "FREQ=YEARLY;BYMONTH=" + std::to_string(summer_month) +
                                    ";BYDAY=" + std::to_string(summer_nth) + "SU;UNTIL=" +
                                    compact(nth_sunday(last, summer_month, summer_nth), 2) + "Z";
    const std::string winter_rule = "FREQ=YEARLY;BYMONTH=10;BYDAY=" + std::to_string(winter_nth) +
                                    "SU;UNTIL=" + compact(nth_sunday(last, 10, winter_nth), 1) + "Z";
    observances +=
        observance("DAYLIGHT", "+0000", "+0100", compact(nth_sunday(first, summer_month, summer_nth), 2).c_str(),
                   summer_rule.c_str()) +
        observance("STANDARD", "+0100", "+0000", compact(nth_sunday(first, 10, winter_nth), 2).c_str(),
                   winter_rule.c_str());
    for (int year = first; year <= last; ++year) {
      history.changes.emplace_back(nth_sunday(year, summer_month, summer_nth) * 86400 + 2 * 3600, 3600);
      history.changes.emplace_back(nth_sunday(year, 10, winter_nth) * 86400 + 1 * 3600, 0);
    }
  }
  // Today's rules: 01:00 UTC on the last Sundays of March and October.
  observances += observance("DAYLIGHT", "+0000", "+0100", "19960331T010000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU") +
                 observance("STANDARD", "+0100", "+0000", "19961027T020000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU");
  for (int year = 1996; year <= 2040; ++year) {
    history.changes.emplace_back(nth_sunday(year, 3, -1) * 86400 + 3600, 3600);
    history.changes.emplace_back(nth_sunday(year, 10, -1) * 86400 + 3600, 0);
  }
  history.text = zone_text("Europe/London", observances);
  return history;
}

TEST_F(IcsReaderTest, AZonesWholeHistoryIsWorkedOut) {
  const History history = full_history();
  ZoneCache zones;
  const std::optional<Zone> zone = zones.definition(history.text).zone;
  ASSERT_TRUE(zone.has_value());
  ASSERT_EQ(zone->kind, Zone::DEFINED);
  // Both sides of every change.
  int before = -75;
  for (const auto& [at, after] : history.changes) {
    SCOPED_TRACE(at);
    EXPECT_EQ(wall_seconds_at(*zone, at - 1) - (at - 1), before);
    EXPECT_EQ(wall_seconds_at(*zone, at) - at, after);
    before = after;
  }
  // Today's rules agree with the zone database, summer and winter.
  const Zone london = *system_zone("Europe/London");
  for (int64_t day = days_from_civil(2024, 1, 1); day < days_from_civil(2027, 1, 1); day += 13) {
    EXPECT_EQ(instant_of(*zone, day * 86400 + 11 * 3600), instant_of(london, day * 86400 + 11 * 3600));
  }
  // An event at 11:00 London time in October is at 10:00 UTC, one in December at 11:00.
  auto got = read_ics_occurrences(
      calendar(history.text + event("UID:s\r\nDTSTART;TZID=Europe/London:20241004T110000\r\n") +
               event("UID:w\r\nDTSTART;TZID=Europe/London:20241204T110000\r\n")),
      utc(2024, 10, 1), utc(2024, 12, 31), "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2024, 10, 4, 10), utc(2024, 10, 4, 10)),
                                      Pair(utc(2024, 12, 4, 11), utc(2024, 12, 4, 11))));
}

TEST_F(IcsReaderTest, DaysOfADurationKeepTheTimeOfDayAcrossAChangeOfOffset) {
  // Berlin moves to summer time on 29 March 2026: a day from noon ends at noon, 23 hours later.
  struct Case {
    const char* duration;
    double end;
  } cases[] = {
      {"P1D", utc(2026, 3, 29, 10)},
      {"P1DT1H", utc(2026, 3, 29, 11)},
      {"PT24H", utc(2026, 3, 29, 11)},
      {"P1W", utc(2026, 4, 4, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    auto got = read_ics_occurrences(
        calendar(event(std::string("UID:d\r\nDTSTART;TZID=Europe/Berlin:20260328T120000\r\nDURATION:") + c.duration +
                       "\r\n")),
        utc(2026, 3, 28), utc(2026, 3, 29), "");
    EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 3, 28, 11), c.end)));
  }
}

TEST_F(IcsReaderTest, AnEventWithMoreOccurrencesThanTheLimitStillListsTheWindows) {
  // 100,000 dates before the window, and three in it; a rule whose count runs past the limit before it.
  std::string dates;
  for (int i = 0; i < 100000; ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "RDATE:%04d%02d%02dT100000Z\r\n", 2000 + i / 336, 1 + i / 28 % 12, 1 + i % 28);
    dates += line;
  }
  dates += "RDATE:20260302T100000Z\r\nRDATE:20260303T100000Z\r\n";
  auto got = read_ics_occurrences(calendar(event("UID:r\r\nDTSTART:20260301T100000Z\r\n" + dates)),
                                  utc(2026, 3, 1), utc(2026, 3, 4), "");
  EXPECT_EQ(got.size(), 3u);
  got = read_ics_occurrences(
      calendar(event("UID:m\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=MINUTELY;COUNT=250000\r\n")),
      utc(2026, 5, 1), utc(2026, 5, 1, 1), "");
  EXPECT_EQ(got.size(), 60u);
}

TEST_F(IcsReaderTest, RefusedZoneDefinitionsFallBackInTurn) {
  struct Case {
    const char* what;
    const char* tzid;
    std::string zone;
    double start;  // of an event at 12:00 on 1 March 2026 in that zone
  } cases[] = {
      {"the system zone of its name", "Europe/Berlin",
       zone_text("Europe/Berlin", observance("STANDARD", "+0100", "+0500", "19700101T000000", "FREQ=MINUTELY") +
                                      observance("DAYLIGHT", "+0500", "+0600", "19700601T000000", "")),
       utc(2026, 3, 1, 11)},
      {"a Windows name without a definition", "W. Europe Standard Time", "", utc(2026, 3, 1, 11)},
      {"the zone a Windows name stands for", "Tokyo Standard Time",
       zone_text("Tokyo Standard Time",
                 "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nRRULE:FREQ=MINUTELY\r\nEND:STANDARD\r\n"),
       utc(2026, 3, 1, 3)},
      {"then the latest observance's offset", "Office",
       zone_text("Office", observance("DAYLIGHT", "+0500", "+0600", "19700601T000000", "") +
                               observance("STANDARD", "+0100", "+0500", "19700101T000000", "FREQ=MINUTELY")),
       utc(2026, 3, 1, 6)},
      {"then floating (UTC+1 here)", "Office",
       zone_text("Office", "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nRRULE:FREQ=MINUTELY\r\nEND:STANDARD\r\n"),
       utc(2026, 3, 1, 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_ics_occurrences(
        calendar(c.zone + event("UID:f\r\nDTSTART;TZID=" + std::string(c.tzid) + ":20260301T120000\r\n")),
                                    utc(2026, 3, 1), utc(2026, 3, 2), "");
    EXPECT_THAT(spans(got), ElementsAre(Pair(c.start, c.start)));
  }
}

TEST_F(IcsReaderTest, OneSetOfObservancesIsWorkedOutOnceWhateverItsNames) {
  ZoneCache zones;
  for (int i = 0; i < 50; ++i) {
    const std::string tzid = "Office " + std::to_string(i);
    auto got = read_ics_occurrences(calendar(zone_text(tzid, central_european("1970")) +
                                             event("UID:n\r\nDTSTART;TZID=\"" + tzid + "\":20260701T090000\r\n")),
                                    utc(2026, 7, 1), utc(2026, 7, 2), "", zones);
    EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 7, 1, 7), utc(2026, 7, 1, 7))));
  }
  EXPECT_EQ(zones.rule_sets(), 1u);
  zones.definition(zone_text("Elsewhere", observance("STANDARD", "+0300", "+0300", "19700101T000000", "")));
  EXPECT_EQ(zones.rule_sets(), 2u);
}

TEST_F(IcsReaderTest, AFileWithHundredsOfZonesListsItsEvents) {
  std::string body;
  for (int i = 0; i < 400; ++i) {
    // Each zone its own: rules from year 1 with a daylight offset of its own minute.
    char to[8];
    std::snprintf(to, sizeof to, "+%02d%02d", 2 + i / 60, i % 60);
    body += zone_text("Z" + std::to_string(i),
                      observance("DAYLIGHT", "+0100", to, "00010325T020000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU") +
                          observance("STANDARD", to, "+0100", "00011028T030000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"));
    body += event("UID:e" + std::to_string(i) + "\r\nDTSTART;TZID=Z" + std::to_string(i) + ":20260701T090000\r\n");
  }
  ZoneCache zones;
  EXPECT_EQ(read_ics_occurrences(calendar(body), utc(2026, 6, 30), utc(2026, 7, 2), "", zones).size(), 400u);
  EXPECT_EQ(zones.rule_sets(), 400u);
}

TEST_F(IcsReaderTest, ReadsAFileThatStartsWithAByteOrderMark) {
  auto got = read_ics_occurrences("\xEF\xBB\xBF" + calendar(event("UID:b\r\nDTSTART:20260101T100000Z\r\n")),
                                  utc(2026, 1, 1), utc(2026, 1, 2), "");
  EXPECT_THAT(spans(got), ElementsAre(Pair(utc(2026, 1, 1, 10), utc(2026, 1, 1, 10))));
}

TEST_F(IcsReaderTest, ListsAnEventThatOverlapsTheWindowWhateverItsEnd) {
  for (const char* end : {"DTEND:20990101T000000Z", "DTEND:99991231T235959Z", "DTEND;TZID=Europe/Berlin:99991231T235959",
                          "DURATION:P2900000D"}) {
    SCOPED_TRACE(end);
    auto got = read_ics_occurrences(calendar(event(std::string("UID:l\r\nDTSTART:20200101T000000Z\r\n") + end + "\r\n")),
                                    utc(2026, 7, 1), utc(2026, 7, 8), "");
    EXPECT_EQ(got.size(), 1u);
  }
}

}  // namespace
}  // namespace pellora::platform::eventkit
