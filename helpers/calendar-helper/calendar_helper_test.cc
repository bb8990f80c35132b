/*
 * Tests the helper's argument parsing, its permission words and the change debounce. The parsing
 * tests are tables of input text and expected value. The debounce test runs a real MainQueue on
 * its own thread, posts change notices to it at measured gaps, and times each "changed" callback
 * against the last notice.
 */
#include "helpers/calendar-helper/calendar_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellora::calendar_helper {
namespace {

TEST(CalendarAccessTextTest, NamesEveryKnownStatus) {
  struct Case {
    int64_t status;
    const char* text;
  } cases[] = {{0, "not-determined"}, {1, "restricted"}, {2, "denied"}, {3, "full-access"},
               {4, "write-only"},     {5, "unknown"},    {-1, "unknown"}};
  // Values past the known statuses, above or below, map to "unknown"; the status is streamed so
  // that a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(calendar_access_text(c.status), c.text) << c.status;
}

TEST(WindowArgumentTest, AcceptsOnlyPlainIntegers) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"30", 30},
      {"+30", 30},
      {"-0", 0},
      {"030", 30},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {"30 ", std::nullopt},
      {" 30", std::nullopt},
      {"3.5", std::nullopt},
      {"0x1f", std::nullopt},
      {"--status", std::nullopt},
  };
  // The table pins the edges: both int64 limits parse, and one past the maximum is rejected rather
  // than wrapped. A sign with no digits, a doubled sign, white space on either side, a fraction or
  // a hexadecimal prefix all give none.
  for (const Case& c : cases) EXPECT_EQ(parse_window_argument(c.text), c.value) << '"' << c.text << '"';
}

TEST(ReferenceTimeTest, ReadsWhatStrtodReadsWhole) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1772438400.5", 1772438400.5}, {"1e3", 1000.0},         {"0x10", 16.0},        {"-2", -2.0},
      {"+.5", 0.5},                   {" 1772438400", std::nullopt}, {"\t1", std::nullopt}, {"1x", std::nullopt},
      {"1 ", std::nullopt},           {"", std::nullopt},      {"abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_reference_time(c.text), c.value) << '"' << c.text << '"';
  EXPECT_TRUE(std::isinf(*parse_reference_time("-inf")));
  EXPECT_TRUE(std::isnan(*parse_reference_time("nan")));
  // The view is three bytes with a NUL in the middle; strtod stops at the NUL, so the text is not
  // used whole and nothing is returned.
  EXPECT_EQ(parse_reference_time(std::string_view("1\0" "2", 3)), std::nullopt);
}

TEST(WindowArgumentsTest, EachPositionFallsBackToItsDefault) {
  struct Case {
    std::vector<const char*> argv;
    int64_t lookahead, lookback;
    std::optional<double> reference_time;
  } cases[] = {
      {{"helper"}, 240, 0, std::nullopt},
      {{"helper", "30", "--status"}, 30, 0, std::nullopt},
      {{"helper", "--calendars", "15", "100.5", "extra"}, 240, 15, 100.5},
      {{"helper", "x", "-9", " 1"}, 240, -9, std::nullopt},
  };
  // Case two shows a bad argv[2] falling back alone. Case three shows that a mode flag in argv[1]
  // costs only the lookahead and that a fourth argument is ignored. Case four shows that a leading
  // space rejects the reference time.
  for (const Case& c : cases) {
    WindowArguments got = read_window_arguments(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(got.lookahead, c.lookahead);
    EXPECT_EQ(got.lookback, c.lookback);
    EXPECT_EQ(got.reference_time, c.reference_time);
  }
}

// Feeds notices into a main queue at the given gaps and returns when each "changed" ran, in seconds after
// the last notice.
std::vector<double> notice_times(const std::vector<double>& gaps) {
  MainQueue queue;
  // schedule_change_notice must run on the queue's thread, so each notice is posted to the queue
  // rather than called from the test thread.
  std::thread main_thread([&] { queue.run(); });
  PendingChangeNotice pending;
  std::mutex mutex;
  std::vector<Clock::time_point> printed;
  Clock::time_point last;
  for (double gap : gaps) {
    std::this_thread::sleep_for(std::chrono::duration<double>(gap));
    last = Clock::now();
    queue.post([&] {
      schedule_change_notice(pending, queue, [&] {
        std::lock_guard lock(mutex);
        printed.push_back(Clock::now());
      });
    });
  }
  // 600 ms is well past the 0.25 s debounce, so the last notice has fired before the queue stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  queue.stop();
  main_thread.join();
  std::vector<double> after_last;
  for (Clock::time_point at : printed) after_last.push_back(std::chrono::duration<double>(at - last).count());
  return after_last;
}

TEST(ChangeNoticeTest, OneLinePerBurstAfterItsLastChange) {
  // Gaps of 0.1 s are shorter than the debounce, so each notice replaces the one before; one line
  // comes, at least 0.25 s after the third.
  std::vector<double> burst = notice_times({0, 0.1, 0.1});
  ASSERT_EQ(burst.size(), 1u);
  EXPECT_GE(burst[0], CHANGE_DEBOUNCE_SECONDS);

  // A 0.5 s gap lets the first notice fire before the second arrives, giving two lines. Only the
  // second is checked, because the first ran before the last notice and has a negative offset.
  std::vector<double> apart = notice_times({0, 0.5});
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_GE(apart[1], CHANGE_DEBOUNCE_SECONDS);
}

}  // namespace
}  // namespace pellora::calendar_helper
