/*
 * Tests the event store against real folders under a fresh temporary directory, with each calendar
 * a subfolder of the store root. Each test writes iCalendar files, metadata files, links or pipes,
 * builds an EventStore on the root and checks what it lists, what it writes to standard error and
 * which file changes it reports to observers. Listings are queried through predicate_for_events
 * and then events_matching or event_listing_matching. The last tests use Notices and
 * expect_notices to wait out bursts of change notifications, and they check the change watcher's
 * entry filter directly.
 */
#include "platform/eventkit/event_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/eventkit/change_watcher.h"
#include "platform/eventkit/ics_reader.h"

namespace pellora::platform::eventkit {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, and writes in binary mode so that the CRLF line ends
// reach the file unchanged.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds a calendar with one 30-minute event; an empty uid leaves out the UID line, so the event
// has no external identifier.
std::string one_event(const std::string& uid, const std::string& start) {
  std::string lines = uid.empty() ? "" : "UID:" + uid + "\r\n";
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n" + lines + "DTSTART:" + start +
         "\r\nDURATION:PT30M\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class EventStoreTest : public ::testing::Test {
 protected:
  // TZ is pinned to UTC so that the expected epoch numbers do not depend on the machine's zone.
  // The store root sits one level below base_, so tests can place files outside the store and link
  // to them.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char pattern[] = "/tmp/eventkit-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "calendars";
  }
  void TearDown() override {
    std::error_code ignored;
    // One test takes every permission from the root; owner access is restored first so that
    // remove_all can enter it.
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(base_, ignored);
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(EventStoreTest, AuthorizationFollowsWhetherTheStoreCanBeRead) {
  // A missing store, or a path below a missing store, is not determined yet; a file in the
  // folder's place is denied.
  EXPECT_EQ(authorization_status_for_events(root_), AUTHORIZATION_NOT_DETERMINED);
  EXPECT_EQ(authorization_status_for_events(root_ / "below"), AUTHORIZATION_NOT_DETERMINED);
  write_file(root_, "a file where the folder should be");
  EXPECT_EQ(authorization_status_for_events(root_), AUTHORIZATION_DENIED);
  fs::remove(root_);
  fs::create_directories(root_);
  EXPECT_EQ(authorization_status_for_events(root_), AUTHORIZATION_FULL_ACCESS);
  // The root user bypasses permission bits, so the denied case is only checked for other users.
  if (geteuid() != 0) {  // permissions do not bind root
    fs::permissions(root_, fs::perms::none);
    EXPECT_EQ(authorization_status_for_events(root_), AUTHORIZATION_DENIED);
  }
}

TEST_F(EventStoreTest, StoreLocationComesFromTheEnvironment) {
  // Precedence: PELLORA_CALENDAR_STORE as is, then XDG_DATA_HOME plus "calendars", then HOME plus
  // ".local/share/calendars".
  setenv("PELLORA_CALENDAR_STORE", "/srv/cal", 1);
  EXPECT_EQ(default_store_location(), fs::path("/srv/cal"));
  unsetenv("PELLORA_CALENDAR_STORE");
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(default_store_location(), fs::path("/data/calendars"));
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_store_location(), fs::path("/home/u/.local/share/calendars"));
}

TEST_F(EventStoreTest, AccessCompletionRunsOnceOnAnotherThread) {
  // Runs once with no store, which must be refused, and once with a store folder, which must be
  // granted.
  for (bool readable : {false, true}) {
    if (readable) fs::create_directories(root_);
    std::thread::id caller = std::this_thread::get_id(), called_on;
    int calls = 0;
    // Starts as the opposite of the expected answer, so a completion that never sets it fails the
    // check below.
    bool granted_seen = !readable;
    {
      EventStore store(root_);
      store.request_full_access_to_events([&](bool granted, const std::optional<std::string>&) {
        ++calls;
        granted_seen = granted;
        called_on = std::this_thread::get_id();
      });
    }  // the store waits for its completions
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(granted_seen, readable);
    EXPECT_NE(called_on, caller);
  }
}

// Only visible subfolders are calendars; the hidden folder and the loose .ics file at the top are
// skipped. They come sorted by name. The title comes from displayname without its newline,
// otherwise the folder name; the source from account, otherwise "Local".
TEST_F(EventStoreTest, ListsCalendarsWithTheirMetadata) {
  write_file(root_ / "work" / "displayname", "Work\n");
  write_file(root_ / "work" / "account", "me@corp.example\n");
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / ".hidden");
  write_file(root_ / "stray.ics", one_event("s", "20260101T100000Z"));
  EventStore store(root_);
  auto calendars = store.calendars_for_events();
  ASSERT_EQ(calendars.size(), 2u);
  EXPECT_EQ(calendars[0].calendar_identifier, "home");
  EXPECT_EQ(calendars[0].title, "home");
  EXPECT_EQ(calendars[0].source.title, "Local");
  EXPECT_EQ(calendars[1].calendar_identifier, "work");
  EXPECT_EQ(calendars[1].title, "Work");
  EXPECT_EQ(calendars[1].source.title, "me@corp.example");
}

TEST_F(EventStoreTest, EventsCarryTheirCalendarAndIdentifiersInStoreOrder) {
  write_file(root_ / "b" / "displayname", "Bee");
  write_file(root_ / "b" / "account-address", "mailto:me@example.com");
  write_file(root_ / "b" / "z.ics",
             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:z\r\nDTSTART:20260101T090000Z\r\n"
             "ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  write_file(root_ / "b" / "y.ics", one_event("", "20260101T120000Z"));
  write_file(root_ / "b" / "notes.txt", one_event("txt", "20260101T120000Z"));
  write_file(root_ / "a" / "x.ics", one_event("x", "20260101T150000Z"));
  write_file(root_ / "a" / "two.ics",
             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:p\r\nDTSTART:20260101T100000Z\r\nEND:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:q\r\nDTSTART:20260101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  EventStore store(root_);
  // 1767225600 is 2026-01-01 00:00 UTC, so the window covers that whole day.
  auto events = store.events_matching(store.predicate_for_events(1767225600, 1767225600 + 86400));
  std::vector<std::string> ids, calendars;
  for (const Event& e : events) {
    ids.push_back(e.event_identifier.value_or("-") + "/" + e.calendar_item_external_identifier.value_or("-"));
    calendars.push_back(e.calendar.title);
  }
  // Event identifiers are calendar ":" file stem, with "#1" added for the second event in one
  // file; the external identifier is the UID, or "-" here when absent. Calendars come in name
  // order and files in name order within them; notes.txt is not read.
  EXPECT_THAT(ids, ::testing::ElementsAre("a:two/p", "a:two#1/q", "a:x/x", "b:y/-", "b:z/z"));
  EXPECT_THAT(calendars, ::testing::ElementsAre("a", "a", "a", "Bee", "Bee"));
  // The declined attendee is the account-address of calendar b, so is_current_user is set for it.
  ASSERT_TRUE(events[4].attendees.has_value());
  EXPECT_TRUE((*events[4].attendees)[0].is_current_user);
}

TEST_F(EventStoreTest, AListingHoldsEachEventOnceForAllItsOccurrences) {
  // A weekly meeting with a moved occurrence and a change to every later one, and a single meeting.
  write_file(root_ / "w" / "weekly.ics",
             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Sync\r\nDTSTART:20260105T090000Z\r\n"
             "DURATION:PT30M\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:weekly\r\nRECURRENCE-ID:20260112T090000Z\r\nSUMMARY:Moved\r\n"
             "DTSTART:20260113T090000Z\r\nDURATION:PT30M\r\nEND:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:weekly\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20260126T090000Z\r\n"
             "SUMMARY:Later\r\nDTSTART:20260126T100000Z\r\nDURATION:PT30M\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  write_file(root_ / "w" / "x.ics", one_event("x", "20260107T120000Z"));
  EventStore store(root_);
  const EventPredicate january = store.predicate_for_events(1767225600, 1767225600 + 31 * 86400.0);
  EventListing listing = store.event_listing_matching(january);
  std::vector<std::string> titles;
  for (const Event& e : listing.events) titles.push_back(e.title.value_or("-"));
  // Each event appears once in listing.events, in file order: the rule, its two overrides, then x,
  // which has no summary.
  EXPECT_THAT(titles, ::testing::ElementsAre("Sync", "Moved", "Later", "-"));
  std::vector<std::string> occurrences;
  for (const Occurrence& o : listing.occurrences) {
    occurrences.push_back(titles[o.event] + "@" + std::to_string(static_cast<int64_t>(o.start_date)));
  }
  // Traced: 1767603600 is Jan 5 09:00 and 1768813200 is Jan 19 09:00. Jan 12 is replaced by Moved
  // at Jan 13 09:00 (1768294800), and the THISANDFUTURE override makes Jan 26 start at 10:00
  // (1769421600). Feb 2 is past the 31-day window. The occurrences are grouped by file and ordered
  // by start within it.
  EXPECT_THAT(occurrences, ::testing::ElementsAre("Sync@1767603600", "Moved@1768294800", "Sync@1768813200",
                                                  "Later@1769421600", "-@1767787200"));
  // The whole events are the same occurrences, each with its own dates.
  std::vector<Event> whole = store.events_matching(january);
  ASSERT_EQ(whole.size(), listing.occurrences.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].title, listing.events[listing.occurrences[i].event].title);
    EXPECT_EQ(whole[i].start_date, listing.occurrences[i].start_date);
    EXPECT_EQ(whole[i].end_date, listing.occurrences[i].end_date);
  }
}

TEST_F(EventStoreTest, QueryWindowIsAtMostFourYearsAndNeverInverted) {
  write_file(root_ / "c" / "early.ics", one_event("early", "20200601T000000Z"));
  write_file(root_ / "c" / "late.ics", one_event("late", "20250601T000000Z"));
  EventStore store(root_);
  // 2020-01-01 and 2030-01-01 UTC. The ten-year request is cut to four years from its start, so
  // the 2020 event is found and the 2025 one is not.
  const double y2020 = 1577836800, y2030 = 1893456000;
  auto wide = store.events_matching(store.predicate_for_events(y2020, y2030));
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].calendar_item_external_identifier, "early");
  // A window whose end is before its start yields nothing.
  EXPECT_TRUE(store.events_matching(store.predicate_for_events(y2030, y2020)).empty());
}

TEST_F(EventStoreTest, AFileAtALimitListsWhatItFoundAndSaysSoOnce) {
  // Every minute of a year-long window: more than one event may give.
  write_file(root_ / "work" / "a.ics",
             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:busy\r\nDTSTART:20260101T000000Z\r\n"
             "RRULE:FREQ=MINUTELY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  write_file(root_ / "work" / "b.ics", one_event("calm", "20260601T100000Z"));
  EventStore store(root_);
  ::testing::internal::CaptureStderr();
  auto events = store.events_matching(store.predicate_for_events(1767225600, 1767225600 + 365 * 86400.0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "calendar store: " + (root_ / "work" / "a.ics").string() +
                " reached its limit of 100000 occurrences of one event; the events found before it are listed\n");
  // 100000 minutely occurrences from a.ics, stopped at the per-event limit, plus the one event in
  // b.ics, which is still read.
  ASSERT_EQ(events.size(), 100001u);
  EXPECT_EQ(events.front().start_date, 1767225600);
  EXPECT_EQ(events.back().calendar_item_external_identifier, "calm");
}

TEST_F(EventStoreTest, AFileOverTheSizeLimitIsNamedAndTheOthersListed) {
  write_file(root_ / "work" / "a.ics", one_event("before", "20260601T100000Z"));
  // A long export: one event, padded past the limit with a description.
  std::string big = one_event("export", "20260601T110000Z");
  // The padding alone is MAX_CALENDAR_FILE_BYTES long, so the whole file is larger than the limit
  // whatever the rest holds.
  big.insert(big.find("END:VEVENT"), "DESCRIPTION:" + std::string(MAX_CALENDAR_FILE_BYTES, 'x') + "\r\n");
  write_file(root_ / "work" / "b.ics", big);
  write_file(root_ / "work" / "c.ics", one_event("after", "20260601T120000Z"));
  EventStore store(root_);
  ::testing::internal::CaptureStderr();
  auto events = store.events_matching(store.predicate_for_events(1780272000, 1780358400));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "calendar store: " + (root_ / "work" / "b.ics").string() + " is larger than " +
                std::to_string(MAX_CALENDAR_FILE_BYTES) + " bytes; its events are not listed\n");
  std::vector<std::string> uids;
  for (const Event& e : events) uids.push_back(e.calendar_item_external_identifier.value_or("-"));
  // The files on either side of the oversized one are still listed.
  EXPECT_THAT(uids, ::testing::ElementsAre("before", "after"));
}

// An event repeating every second lists every occurrence the window holds however long ago it started,
// and says nothing when nothing was left out.
TEST_F(EventStoreTest, AnEventRepeatingEverySecondListsTheWholeWindow) {
  const double window_start = 1768212000;  // 2026-01-12 10:00 UTC
  // Both starts lie before the window; from Jan 10 00:00 more than 100000 seconds pass before the
  // window opens, yet no limit is reported.
  for (const char* start : {"20260110T000000Z", "20260112T000000Z"}) {
    SCOPED_TRACE(start);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    write_file(root_ / "work" / "busy.ics",
               std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:busy\r\nDTSTART:") + start +
                   "\r\nDURATION:PT30M\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    EventStore store(root_);
    ::testing::internal::CaptureStderr();
    EventListing listing = store.event_listing_matching(store.predicate_for_events(window_start, window_start + 3600));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // From 09:30:01, which ends a second into the window, to 10:59:59.
    ASSERT_EQ(listing.occurrences.size(), 5399u);
    EXPECT_EQ(listing.occurrences.front().start_date, window_start - 1799);
    EXPECT_EQ(listing.occurrences.back().start_date, window_start + 3599);
  }
}

TEST_F(EventStoreTest, AListingAtItsLimitListsWhatItFoundAndSaysWhereItStopped) {
  write_file(root_ / "work" / "a.ics", one_event("first", "20260601T100000Z"));
  write_file(root_ / "work" / "b.ics",
             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:daily\r\nDTSTART:20260101T090000Z\r\n"
             "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  write_file(root_ / "work" / "c.ics", one_event("never read", "20260601T110000Z"));
  EventStore store(root_);
  const EventPredicate year = store.predicate_for_events(1767225600, 1767225600 + 365 * 86400.0);
  ::testing::internal::CaptureStderr();
  // A budget of 1000 units of work is exhausted inside b.ics, so c.ics is never read and the
  // message names b.ics.
  EventListing listing = store.event_listing_matching(year, 1000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "calendar store: the listing reached its limit of 1000 units of work at " +
                (root_ / "work" / "b.ics").string() + "; the events found before it are listed\n");
  std::vector<std::string> uids;
  for (const Event& e : listing.events) uids.push_back(e.calendar_item_external_identifier.value_or("-"));
  EXPECT_THAT(uids, ::testing::ElementsAre("first", "daily"));
  // The daily meeting's first weeks, found before the limit.
  EXPECT_GT(listing.occurrences.size(), 10u);
  EXPECT_LT(listing.occurrences.size(), 365u);
  // Without that limit the whole year is listed, and nothing is said.
  ::testing::internal::CaptureStderr();
  // Traced: one event from a.ics, 365 daily occurrences from Jan 1 through Dec 31, and one from
  // c.ics give 367.
  EXPECT_EQ(store.event_listing_matching(year).occurrences.size(), 367u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(EventStoreTest, StaysInsideTheStoreAndNeverBlocksOnOddEntries) {
  write_file(root_ / "work" / "a.ics", one_event("a", "20260101T100000Z"));
  write_file(base_ / "outside" / "o.ics", one_event("outside", "20260101T100000Z"));
  write_file(base_ / "secret", "first line of a private file\n");
  // Links that stay in the store are followed, links that leave it are not.
  fs::create_directory_symlink("work", root_ / "alias");
  fs::create_directory_symlink("/", root_ / "rootcal");
  fs::create_directory_symlink("..", root_ / "up");
  fs::create_directory_symlink(".", root_ / "self");
  fs::create_symlink("../../outside/o.ics", root_ / "work" / "linked-out.ics");
  fs::create_symlink("a.ics", root_ / "work" / "linked-in.ics");
  // A displayname link leading out of the store is not read, so work keeps its folder name as its
  // title.
  fs::create_symlink("../../secret", root_ / "work" / "displayname");
  // Metadata and event files that are pipes would block whoever opens them for reading.
  fs::create_directories(root_ / "piped");
  // Pipes for metadata are not opened either, so piped falls back to its folder name and "Local".
  ASSERT_EQ(mkfifo((root_ / "piped" / "displayname").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((root_ / "piped" / "account").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((root_ / "piped" / "p.ics").c_str(), 0600), 0);
  write_file(root_ / "piped" / "b.ics", one_event("b", "20260101T110000Z"));
  write_file(root_ / "piped" / "c.ics", "not a calendar\n");

  EventStore store(root_);
  std::vector<std::string> calendars;
  for (const Calendar& c : store.calendars_for_events()) {
    calendars.push_back(c.calendar_identifier + "=" + c.title + "/" + c.source.title);
  }
  EXPECT_THAT(calendars, ::testing::ElementsAre("alias=alias/Local", "piped=piped/Local", "work=work/Local"));
  std::vector<std::string> ids;
  ::testing::internal::CaptureStderr();
  for (const Event& e : store.events_matching(store.predicate_for_events(1767225600, 1767225600 + 86400))) {
    ids.push_back(e.event_identifier.value_or("-"));
  }
  // Events reached through alias are listed under the alias name as well as under work.
  EXPECT_THAT(ids, ::testing::ElementsAre("alias:a", "alias:linked-in", "piped:b", "work:a", "work:linked-in"));
  // Every event file left out is named once, with why.
  const auto left_out = [&](const std::string& relative, const std::string& why) {
    return "calendar store: " + (root_ / relative).string() + " " + why + "; its events are not listed\n";
  };
  // linked-out.ics is reported once for each calendar it is reached through, and both messages
  // name it under work, since alias leads there. Within piped, p.ics comes before c.ics here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            left_out("work/linked-out.ics", "leads out of the store") +  // through the alias
                left_out("piped/p.ics", "is not a regular file") + left_out("piped/c.ics", "holds no iCalendar data") +
                left_out("work/linked-out.ics", "leads out of the store"));
}

TEST_F(EventStoreTest, HandsOutOnlyValidUtf8) {
  // A Latin-1 folder name, title and description, and a character cut in half.
  write_file(root_ / "caf\xe9" / "displayname", "Caf\xe9 \xe2\x82");
  write_file(root_ / "caf\xe9" / "e.ics",
             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\xff\r\nSUMMARY:R\xe9union\r\nDESCRIPTION:\xe0 bient\xf4t\r\n"
             "ATTENDEE;CN=Jos\xe9:mailto:j@example.com\r\nDTSTART:20260101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  EventStore store(root_);
  auto calendars = store.calendars_for_events();
  ASSERT_EQ(calendars.size(), 1u);
  // Each invalid byte, and the cut sequence as a whole, becomes the same three-byte substitute.
  EXPECT_EQ(calendars[0].calendar_identifier, "caf\xef\xbf\xbd");
  EXPECT_EQ(calendars[0].title, "Caf\xef\xbf\xbd \xef\xbf\xbd");
  auto events = store.events_matching(store.predicate_for_events(1767225600, 1767225600 + 86400));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "R\xef\xbf\xbdunion");
  EXPECT_EQ(events[0].notes, "\xef\xbf\xbd bient\xef\xbf\xbdt");
  EXPECT_EQ(events[0].calendar_item_external_identifier, "u\xef\xbf\xbd");
  // The identifier is built from the repaired folder name, not the raw bytes.
  EXPECT_EQ(events[0].event_identifier, "caf\xef\xbf\xbd:e");
  EXPECT_EQ(events[0].calendar.title, "Caf\xef\xbf\xbd \xef\xbf\xbd");
  ASSERT_TRUE(events[0].attendees.has_value());
  EXPECT_EQ((*events[0].attendees)[0].name, "Jos\xef\xbf\xbd");
}

// Collects store-changed notifications.
class Notices {
 public:
  // Notifies under the lock, so settle cannot miss a change between reading the count and waiting.
  void post() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // The count once `quiet` has passed without a further notice.
  int settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::unique_lock lock(mutex_);
    int seen = count_;
    while (changed_.wait_for(lock, quiet, [&] { return count_ != seen; })) seen = count_;
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// One change to the store and whether it must be notified.
struct Step {
  const char* what;
  std::function<void()> act;
  bool notifies;
};

template <std::size_t N>
void expect_notices(Notices& notices, const Step (&steps)[N]) {
  // Settles first, so notices from building the store or earlier steps are not charged to the
  // first step.
  int before = notices.settle();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    int after = notices.settle();
    // Only whether the count rose is checked, since one change may give several notices.
    EXPECT_EQ(after > before, step.notifies);
    before = after;
  }
}

TEST_F(EventStoreTest, NotifiesChangesToCalendarsAndEventsOnly) {
  fs::create_directories(root_ / "work");
  EventStore store(root_);
  Notices notices;
  // Fails the test if the store cannot register the observer.
  ASSERT_TRUE(store.add_changed_observer([&] { notices.post(); }));

  // Hidden swap files and files other than .ics and the metadata names give no notice. A new
  // calendar is watched at once, so a file written into it is reported even though it is not valid
  // iCalendar.
  const Step steps[] = {
      {"event written", [&] { write_file(root_ / "work" / "a.ics", one_event("a", "20260101T100000Z")); }, true},
      {"swap file", [&] { write_file(root_ / "work" / ".a.ics.swp", "x"); }, false},
      {"other file", [&] { write_file(root_ / "work" / "readme.txt", "x"); }, false},
      {"title changed", [&] { write_file(root_ / "work" / "displayname", "Work"); }, true},
      {"event removed", [&] { fs::remove(root_ / "work" / "a.ics"); }, true},
      {"calendar added", [&] { fs::create_directories(root_ / "home"); }, true},
      {"event in the new calendar", [&] { write_file(root_ / "home" / "b.ics", "x"); }, true},
      {"event moved into place",
       [&] {
         // Written under a hidden name first, so only the rename into c.ics can be what gets
         // reported.
         write_file(root_ / "home" / ".tmp", one_event("c", "20260101T100000Z"));
         fs::rename(root_ / "home" / ".tmp", root_ / "home" / "c.ics");
       },
       true},
      {"calendar removed", [&] { fs::remove_all(root_ / "home"); }, true},
  };
  expect_notices(notices, steps);
}

TEST_F(EventStoreTest, NotifiesLinksAndTheStoreComingBack) {
  write_file(root_ / "work" / "a.ics", one_event("a", "20260101T100000Z"));
  EventStore store(root_);
  Notices notices;
  ASSERT_TRUE(store.add_changed_observer([&] { notices.post(); }));

  // Links inside the store are watched through, and a link leaving the store is not. The root is
  // watched again after it is removed, recreated, or replaced by a link. After the rename swaps
  // the link's target, only the new target is watched.
  const Step steps[] = {
      {"calendar linked in", [&] { fs::create_directory_symlink("work", root_ / "alias"); }, true},
      {"event in the linked calendar", [&] { write_file(root_ / "alias" / "d.ics", "x"); }, true},
      {"calendar link removed", [&] { fs::remove(root_ / "alias"); }, true},
      {"link leaving the store", [&] { fs::create_directory_symlink("/", root_ / "rootcal"); }, false},
      {"event linked", [&] { fs::create_symlink("a.ics", root_ / "work" / "b.ics"); }, true},
      {"event hard-linked", [&] { fs::create_hard_link(root_ / "work" / "a.ics", root_ / "work" / "c.ics"); }, true},
      {"store removed", [&] { fs::remove_all(root_); }, true},
      {"store back", [&] { fs::create_directories(root_); }, true},
      {"calendar in the store that came back", [&] { fs::create_directories(root_ / "home"); }, true},
      {"event in it", [&] { write_file(root_ / "home" / "x.ics", one_event("x", "20260101T100000Z")); }, true},
      {"store replaced by a link",
       [&] {
         fs::create_directories(base_ / "first" / "cal");
         fs::remove_all(root_);
         fs::create_directory_symlink(base_ / "first", root_);
       },
       true},
      {"event behind the link", [&] { write_file(base_ / "first" / "cal" / "y.ics", "x"); }, true},
      {"link pointed elsewhere, as ln -sfn does",
       [&] {
         fs::create_directories(base_ / "second" / "cal");
         fs::create_directory_symlink(base_ / "second", base_ / "next");
         fs::rename(base_ / "next", root_);
       },
       true},
      {"event in the old target", [&] { write_file(base_ / "first" / "cal" / "z.ics", "x"); }, false},
      {"event in the new target", [&] { write_file(base_ / "second" / "cal" / "z.ics", "x"); }, true},
  };
  expect_notices(notices, steps);
}

TEST(ChangeWatcherTest, StoreEntries) {
  // In these cases a folder entry needs the second flag set and a file entry needs it clear.
  // Hidden names, a bare ".ics" and names ending in "~" are rejected.
  EXPECT_TRUE(is_store_entry(true, true, "work"));
  EXPECT_FALSE(is_store_entry(true, false, "work"));
  EXPECT_FALSE(is_store_entry(true, true, ".git"));
  EXPECT_TRUE(is_store_entry(false, false, "event.ics"));
  EXPECT_TRUE(is_store_entry(false, false, "account-address"));
  EXPECT_FALSE(is_store_entry(false, false, ".ics"));
  EXPECT_FALSE(is_store_entry(false, false, "event.ics~"));
  EXPECT_FALSE(is_store_entry(false, true, "sub.ics"));
}

}  // namespace
}  // namespace pellora::platform::eventkit
