/*
 * Tests the listings against calendars written as files through TestStore and read back by an
 * EventStore on its root. Output captures what a listing writes through an in-memory stream. The
 * fixture sets the process's time zone to Berlin, so the printed wall-clock times and minute
 * counts are fixed. Most tests write the same fixture, then compare the printed lines, or the ids
 * cut from them, across different windows.
 */
#include "helpers/calendar-helper/calendar_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "helpers/calendar-helper/test_store.h"

namespace pellora::calendar_helper {
namespace {

using ::testing::ElementsAre;
using testing::TestStore;

// 2026-03-02 08:00:00 UTC, 09:00 in Berlin.
constexpr double REFERENCE = 1772438400;

// Captures what a listing prints.
class Output {
 public:
  // open_memstream keeps data_ and size_ pointing at a growing buffer, but updates them only on
  // flush or close.
  Output() : file_(open_memstream(&data_, &size_)) {}
  ~Output() {
    // Closed before the free, because closing updates data_ one last time.
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // Without the flush, data_ and size_ could lag behind what the listing wrote.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

class CalendarListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take up the new TZ at once, so localtime_r in format_event_time
    // shows Berlin time.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }

  // A work calendar with one event of each kind the listing must tell apart, and a home calendar.
  void write_fixture() {
    // As the expected lines show, the displayname file gives the calendar its title and the
    // account file gives its account. The home calendar has neither, so it shows its id and
    // "Local".
    store_.write("work/displayname", "Work\n");
    store_.write("work/account", "me@corp.example\n");
    store_.write("work/account-address", "mailto:me@corp.example\n");
    // Starts before the reference time and runs past it. The attendee without a CN has no name, so
    // it is missing from the printed attendees.
    store_.event("work/began.ics",
                 "UID:began-1\r\nSUMMARY:Early sync\r\nLOCATION:Room 1\r\n"
                 "DTSTART;TZID=Europe/Berlin:20260302T085000\r\nDTEND;TZID=Europe/Berlin:20260302T092000\r\n"
                 "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@corp.example\r\n"
                 "ATTENDEE;PARTSTAT=ACCEPTED:mailto:nameless@corp.example\r\n"
                 "ATTENDEE;CN=Me;PARTSTAT=ACCEPTED:mailto:me@corp.example\r\n");
    // Has no UID and no SUMMARY, so it prints as "Untitled", with an empty uid and the store's own
    // identifier as id. Its URL and description are joined into url.
    store_.event("work/soon.ics",
                 "DTSTART:20260302T080130Z\r\nDURATION:PT30M\r\nURL:https://meet.example/j/1\r\n"
                 "DESCRIPTION:Dial in\\nthen wait\r\n");
    // The empty SUMMARY stays an empty title, and a start 59 s after the reference truncates to 0
    // minutes.
    store_.event("work/almost.ics", "UID:almost\r\nSUMMARY:\r\nDTSTART:20260302T080059Z\r\nDTEND:20260302T083000Z\r\n");
    // The all-day, cancelled and self-declined events below must not appear in any listing.
    store_.event("work/allday.ics", "UID:allday\r\nSUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20260302\r\n");
    store_.event("work/cancelled.ics",
                 "UID:cancelled\r\nSUMMARY:Off\r\nSTATUS:CANCELLED\r\nDTSTART:20260302T090000Z\r\n");
    // The current user's address differs in letter case here, yet the event is still left out as
    // declined.
    store_.event("work/declined.ics",
                 "UID:declined\r\nSUMMARY:No\r\nDTSTART:20260302T090000Z\r\n"
                 "ATTENDEE;CN=Me;PARTSTAT=DECLINED:mailto:ME@corp.example\r\n");
    // Another attendee declined and the current user is tentative, so the event is listed.
    store_.event("work/other-declined.ics",
                 "UID:other\r\nSUMMARY:Zed\r\nDTSTART:20260302T100000Z\r\nDTEND:20260302T103000Z\r\n"
                 "ATTENDEE;CN=Bo;PARTSTAT=DECLINED:mailto:bo@corp.example\r\n"
                 "ATTENDEE;CN=Me;PARTSTAT=TENTATIVE:mailto:me@corp.example\r\n");
    // A weekly series that begins well before the window; only its occurrences inside the window
    // print, each on a line of its own.
    store_.event("work/weekly.ics",
                 "UID:weekly\r\nSUMMARY:Weekly / plan\r\nDTSTART;TZID=Europe/Berlin:20260202T110000\r\n"
                 "DTEND;TZID=Europe/Berlin:20260202T113000\r\nRRULE:FREQ=WEEKLY\r\n");
    // Starts exactly four hours after the reference, on the window's end.
    store_.event("work/late.ics", "UID:late\r\nSUMMARY:Late\r\nDTSTART:20260302T120000Z\r\n");
    // Starts at the same minute as two work events, to show the stable order among ties.
    store_.event("home/tie.ics", "UID:tie\r\nSUMMARY:A tie\r\nDTSTART:20260302T100000Z\r\nDTEND:20260302T110000Z\r\n");
    store_.event("home/earlier.ics",
                 "UID:earlier\r\nSUMMARY:Earlier\r\nDTSTART:20260302T073000Z\r\nDTEND:20260302T074500Z\r\n");
  }

  // A fresh EventStore on each call reads the files as they are now. The loop splits the output on
  // line feeds and flags any output that does not end in one.
  std::vector<std::string> events(int64_t lookahead, int64_t lookback, std::optional<double> reference) {
    eventkit::EventStore store(store_.root());
    Output out;
    list_events(store, JsonEncoder(), lookahead, lookback, reference, out.file());
    std::vector<std::string> lines;
    std::string text = out.text();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
      if (end == std::string::npos) break;
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  TestStore store_;
};

TEST_F(CalendarListingTest, PrintsTheListedEventsOfTheWindowInStartOrder) {
  write_fixture();
  // The window runs from 08:00 to 13:00 Berlin time. Tracing minutes_until: 08:30 gives -30, 08:50
  // gives -10, 59 s after 09:00 gives 0, 90 s after gives 1 and 11:00 gives 120. The event at
  // 13:00 falls on the exclusive end and is missing.
  EXPECT_THAT(
      events(240, 60, REFERENCE),
      ElementsAre(
          "{\"id\":\"earlier\",\"calendar_id\":\"home\",\"calendar_name\":\"home\",\"account\":\"Local\","
          "\"end\":\"2026-03-02 08:45\",\"title\":\"Earlier\",\"start\":\"2026-03-02 08:30\",\"minutes_until\":-30,"
          "\"attendees\":[],\"url\":\"\",\"uid\":\"earlier\"}",
          "{\"id\":\"began-1\",\"calendar_id\":\"work\",\"calendar_name\":\"Work\",\"account\":\"me@corp.example\","
          "\"end\":\"2026-03-02 09:20\",\"title\":\"Early sync\",\"start\":\"2026-03-02 08:50\",\"minutes_until\":-10,"
          "\"attendees\":[\"Ann\",\"Me\"],\"url\":\"Room 1\",\"uid\":\"began-1\"}",
          "{\"id\":\"almost\",\"calendar_id\":\"work\",\"calendar_name\":\"Work\",\"account\":\"me@corp.example\","
          "\"end\":\"2026-03-02 09:30\",\"title\":\"\",\"start\":\"2026-03-02 09:00\",\"minutes_until\":0,"
          "\"attendees\":[],\"url\":\"\",\"uid\":\"almost\"}",
          "{\"id\":\"work:soon\",\"calendar_id\":\"work\",\"calendar_name\":\"Work\",\"account\":\"me@corp.example\","
          "\"end\":\"2026-03-02 09:31\",\"title\":\"Untitled\",\"start\":\"2026-03-02 09:01\",\"minutes_until\":1,"
          "\"attendees\":[],\"url\":\"https:\\/\\/meet.example\\/j\\/1\\nDial in\\nthen wait\",\"uid\":\"\"}",
          // Three events at 11:00 keep the store's order (calendar, then file), not their titles'.
          "{\"id\":\"tie\",\"calendar_id\":\"home\",\"calendar_name\":\"home\",\"account\":\"Local\","
          "\"end\":\"2026-03-02 12:00\",\"title\":\"A tie\",\"start\":\"2026-03-02 11:00\",\"minutes_until\":120,"
          "\"attendees\":[],\"url\":\"\",\"uid\":\"tie\"}",
          "{\"id\":\"other\",\"calendar_id\":\"work\",\"calendar_name\":\"Work\",\"account\":\"me@corp.example\","
          "\"end\":\"2026-03-02 11:30\",\"title\":\"Zed\",\"start\":\"2026-03-02 11:00\",\"minutes_until\":120,"
          "\"attendees\":[\"Bo\",\"Me\"],\"url\":\"\",\"uid\":\"other\"}",
          "{\"id\":\"weekly\",\"calendar_id\":\"work\",\"calendar_name\":\"Work\",\"account\":\"me@corp.example\","
          "\"end\":\"2026-03-02 11:30\",\"title\":\"Weekly \\/ plan\",\"start\":\"2026-03-02 11:00\","
          "\"minutes_until\":120,\"attendees\":[],\"url\":\"\",\"uid\":\"weekly\"}"));
}

TEST_F(CalendarListingTest, EachOccurrenceOfARecurringEventIsALineOfItsOwn) {
  write_fixture();
  // Five Mondays from the reference time, across the change to summer time on 29 March.
  std::vector<std::string> weekly;
  // 5 * 7 * 24 * 60 = 50400 minutes, five weeks with no look-back.
  for (const std::string& line : events(5 * 7 * 24 * 60, 0, REFERENCE)) {
    if (line.find("\"id\":\"weekly\"") == std::string::npos) continue;
    std::size_t start = line.find("\"start\"");
    weekly.push_back(line.substr(start, line.find(",\"attendees\"") - start));
  }
  // Each week adds 10080 minutes until the clocks change. The last count is 40380, not 4 × 10080 +
  // 120 = 40440, because 11:00 local time then falls one hour earlier in UTC.
  EXPECT_THAT(weekly, ElementsAre("\"start\":\"2026-03-02 11:00\",\"minutes_until\":120",
                                  "\"start\":\"2026-03-09 11:00\",\"minutes_until\":10200",
                                  "\"start\":\"2026-03-16 11:00\",\"minutes_until\":20280",
                                  "\"start\":\"2026-03-23 11:00\",\"minutes_until\":30360",
                                  "\"start\":\"2026-03-30 11:00\",\"minutes_until\":40380"));
}

TEST_F(CalendarListingTest, WindowFollowsLookaheadAndLookback) {
  write_fixture();
  auto ids = [&](int64_t lookahead, int64_t lookback) {
    std::vector<std::string> out;
    for (const std::string& line : events(lookahead, lookback, REFERENCE)) {
      // Cuts the id out of each line: the prefix {"id":" is 7 characters, and the id runs up to
      // the next quote.
      out.push_back(line.substr(7, line.find('"', 7) - 7));
    }
    return out;
  };
  // A look-back below 1 starts the window at the reference time: what ended before it is gone.
  for (int64_t lookback : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
    // The window runs from 09:00 to 09:02. The ongoing event and the two that start inside it are
    // listed; the one that ended at 08:45 is not.
    EXPECT_THAT(ids(2, lookback), ElementsAre("began-1", "almost", "work:soon")) << lookback;
  }
  // A 31-minute look-back starts the window at 08:29, before the 08:30 event that ends at 08:45,
  // so that event returns.
  EXPECT_THAT(ids(2, 31), ElementsAre("earlier", "began-1", "almost", "work:soon"));
  // The end is exclusive: the 12:00 event needs one more minute than four hours.
  EXPECT_EQ(ids(241, 0).back(), "late");
  EXPECT_EQ(ids(240, 0).back(), "weekly");
}

TEST_F(CalendarListingTest, WindowThatCannotBeComputedPrintsNothing) {
  write_fixture();
  // INT64_MAX minutes is about 5.5e20 seconds, past the 4e16 bound, so no window can be computed.
  EXPECT_TRUE(events(std::numeric_limits<int64_t>::max(), 0, REFERENCE).empty());
  // The look-back is negated and fails the same bound.
  EXPECT_TRUE(events(240, std::numeric_limits<int64_t>::max(), REFERENCE).empty());
  // add_minutes refuses a non-finite reference time.
  EXPECT_TRUE(events(240, 0, std::numeric_limits<double>::infinity()).empty());
  EXPECT_TRUE(events(240, 0, std::numeric_limits<double>::quiet_NaN()).empty());
  // A control case: the same fixture does print when the window can be computed.
  EXPECT_FALSE(events(240, 0, REFERENCE).empty());
}

TEST_F(CalendarListingTest, WithoutReferenceTimeTheWindowStartsNow) {
  // Builds a start at the current UTC second, so the event begins at most a second before the
  // helper's own now.
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  store_.event("c/now.ics", std::string("UID:now\r\nDTSTART:") + stamp + "\r\nDURATION:PT1H\r\n");
  std::vector<std::string> lines = events(240, 0, std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  // The start lies a fraction of a minute in the past, which truncates toward zero to 0. The
  // hour-long event still overlaps a window that starts at now.
  EXPECT_NE(lines[0].find("\"minutes_until\":0,"), std::string::npos) << lines[0];
}

TEST_F(CalendarListingTest, ListsAnEventWithBytesThatAreNotUtf8) {
  // The store replaces them, so one Latin-1 title no longer costs the event its line.
  store_.event("c/a.ics", "UID:a\r\nSUMMARY:fine\r\nDTSTART:20260302T083000Z\r\n");
  // The title holds a raw 0xFF byte.
  store_.event("c/b.ics", "UID:b\r\nSUMMARY:bad \xff byte\r\nDTSTART:20260302T084000Z\r\n");
  std::vector<std::string> lines = events(240, 0, REFERENCE);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 10), "{\"id\":\"a\",");
  // Had the byte reached the encoder unchanged, its UTF-8 check would fail and print_json_line
  // would drop the line.
  EXPECT_NE(lines[1].find("\"title\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << lines[1];
}

TEST_F(CalendarListingTest, ListsEveryCalendar) {
  store_.write("work/displayname", "Work \"main\"/team");
  store_.write("work/account", "iCloud");
  // A calendar holding only an empty file is still listed, with its id as title and the "Local"
  // account.
  store_.write("home/.keep", "");
  eventkit::EventStore store(store_.root());
  Output out;
  list_calendars(store, JsonEncoder(), out.file());
  // The quote and the slash in the title are escaped.
  EXPECT_EQ(out.text(),
            "{\"id\":\"home\",\"title\":\"home\",\"account\":\"Local\"}\n"
            "{\"id\":\"work\",\"title\":\"Work \\\"main\\\"\\/team\",\"account\":\"iCloud\"}\n");
}

TEST_F(CalendarListingTest, MinutesUntilTruncateTowardZero) {
  struct Case {
    double offset;
    int64_t minutes;
  } cases[] = {{59, 0}, {60, 1}, {90, 1}, {-30, 0}, {-90, -1}, {-600, -10}, {0, 0}};
  for (const Case& c : cases) {
    eventkit::Event event;
    event.start_date = REFERENCE + c.offset;
    event.end_date = event.start_date;
    // The two-argument make_event_output uses the event's own start and end.
    std::optional<EventOutput> output = make_event_output(event, REFERENCE);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->minutes_until, c.minutes) << c.offset;
  }
}

TEST(EventLinkTextTest, JoinsWhatThereIs) {
  eventkit::Event event;
  EXPECT_EQ(event_link_text(event), "");
  event.notes = "n";
  EXPECT_EQ(event_link_text(event), "n");
  event.location = "";
  // The empty location still adds its separator.
  EXPECT_EQ(event_link_text(event), "\nn");
  event.url = "https://u";
  // The parts always come in the order URL, location, notes, whatever order they were set in.
  EXPECT_EQ(event_link_text(event), "https://u\n\nn");
}

TEST(EventTimeTest, FormatsLocalWallClockWithAtLeastFourYearDigits) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  // In New York, 08:00:59 UTC is 03:00:59 local time; the seconds are dropped, not rounded.
  EXPECT_EQ(format_event_time(REFERENCE + 59), "2026-03-02 03:00");
  setenv("TZ", "UTC", 1);
  tzset();
  // The first minute of year 1 shows the four-digit padding, and the 59 seconds again vanish.
  EXPECT_EQ(format_event_time(-62135596800.0 + 59), "0001-01-01 00:00");
  // A five-digit year keeps all its digits.
  EXPECT_EQ(format_event_time(253402300800.0), "10000-01-01 00:00");
}

}  // namespace
}  // namespace pellora::calendar_helper
