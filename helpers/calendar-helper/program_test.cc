// Runs the real vantel-calendar-helper program and checks what the desktop application sees: its
// standard output, standard error and exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/calendar-helper/calendar_helper.h"
#include "helpers/calendar-helper/test_store.h"

// The test's own environment is copied from here into the program's environment.
extern char** environ;

namespace pellora::calendar_helper {
namespace {

using namespace std::chrono_literals;
using testing::TestStore;

// The helper as a child process with its three standard streams connected to pipes.
class Helper {
 public:
  // `input_flags` are the extra status flags of the helper's end of its standard input.
  static constexpr int CLOSED_INPUT = -1;  // as `input_flags`: the helper starts with descriptor 0 closed
  Helper(const std::filesystem::path& store, std::vector<std::string> args, int input_flags = 0) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the test's pipe ends out of the program; the ends the child dup2s onto 0, 1
    // and 2 lose the flag on the copies. If any pipe fails, the helper is left unstarted, with
    // pid_ and every descriptor at -1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    // Only positive flags are applied, so CLOSED_INPUT never reaches fcntl. With O_NONBLOCK, the
    // program's reads of descriptor 0 return at once when no bytes are there.
    if (input_flags > 0) fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | input_flags);
    std::vector<std::string> env;
    // Any existing store location or TZ is dropped and replaced below. The program then sees
    // exactly this store, and local times such as "09:30" in the expected lines do not depend on
    // the machine.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("PELLORA_CALENDAR_STORE=", 0) != 0 && entry.rfind("TZ=", 0) != 0) env.push_back(entry);
    }
    env.push_back("PELLORA_CALENDAR_STORE=" + store.string());
    env.push_back("TZ=Europe/Berlin");
    // The program path becomes argv[0], which is also the file execve runs.
    args.insert(args.begin(), VANTEL_CALENDAR_HELPER);
    std::vector<char*> argv, envp;
    // These pointers point into args and env, which stay alive in this constructor until execve.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (input_flags == CLOSED_INPUT) {
        // Closing descriptor 0, instead of duplicating a pipe onto it, starts the program with no
        // standard input at all.
        close(0);
      } else {
        dup2(in[0], 0);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv.data(), envp.data());
      // Only reached when execve fails; 127 is the status shells report for a command that could
      // not be run.
      _exit(127);
    }
    // The parent closes the child's ends. Closing in_ is then the program's end of input, and
    // drain sees end of file once the program has exited.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~Helper() {
    // Input is closed first, so that a watching program can end by itself. A program not yet
    // reaped is still killed and waited for, so it never outlives the test.
    close_input();
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // The count written is discarded, and a short write is not retried.
  void send(const std::string& bytes) { (void)!write(in_, bytes.data(), bytes.size()); }

  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next line of standard output (without its line feed), or "<none>" when none came in time.
  std::string read_line(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A line already buffered is returned before any new read, so several lines that arrived in
      // one read() are handed out one per call.
      std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "<none>";
      pollfd fd{out_, POLLIN, 0};
      // A poll timeout, or an interrupted poll, loops back; the time left is then worked out again
      // from the fixed deadline.
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return "<none>";
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Closes standard input, waits for the exit and collects what is left of the output.
  int finish() {
    // Input is closed before the wait, since watch mode ends only when its input ends. Lines read
    // but not yet returned by read_line are kept at the front of out().
    close_input();
    out_text_ = pending_ + drain(out_);
    // Both streams are read to end of file before waitpid, so the program can still write while it
    // finishes.
    err_text_ = drain(err_);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL (9) gives
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The exit status once the helper has ended by itself within `timeout`, else none.
  std::optional<int> exit_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // WNOHANG returns 0 while the program still runs, so this checks every 20 ms without blocking.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    // Once reaped, the destructor must neither kill nor wait for this PID again.
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  // Blocks until end of file, which comes once every copy of the pipe's write end is closed, in
  // practice when the program exits.
  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

  // Stays -1 when fork never ran; the destructor's pid_ > 0 test relies on that.
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_, out_text_, err_text_;
};

// One finished run: its exit status and the whole of both output streams.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs one invocation to its end, with input closed straight away, so a mode that waits on input
// stops at once.
Outcome run(const std::filesystem::path& store, std::vector<std::string> args) {
  Helper helper(store, std::move(args));
  int status = helper.finish();
  return {status, helper.out(), helper.err()};
}

// Formats a time as an iCalendar UTC date-time: 1772438400 gives "20260302T080000Z".
std::string utc_stamp(std::time_t at) {
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// "--calendars" after "--status" changes nothing: only the status line is printed. No store folder
// reads as not-determined, and a plain file in its place reads as denied.
TEST(CalendarHelperProgramTest, StatusReportsWhetherTheStoreCanBeRead) {
  TestStore missing, unreadable, readable;
  unreadable.make_unreadable();
  readable.write("work/displayname", "Work");
  struct Case {
    const TestStore* store;
    const char* line;
  } cases[] = {{&missing, "{\"calendar_access\":\"not-determined\"}\n"},
               {&unreadable, "{\"calendar_access\":\"denied\"}\n"},
               {&readable, "{\"calendar_access\":\"full-access\"}\n"}};
  for (const Case& c : cases) {
    Outcome got = run(c.store->root(), {"--status", "--calendars"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.line);
    EXPECT_EQ(got.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(missing.root())) << "asking for the status creates nothing";
}

// Events mode with no arguments and with all three, calendar listing and watch mode are each
// refused. Every refusal exits 2, with the same single line on standard error and nothing on
// standard output.
TEST(CalendarHelperProgramTest, RefusesEveryModeWithoutFullAccess) {
  TestStore missing, unreadable;
  unreadable.make_unreadable();
  const std::vector<std::vector<std::string>> modes = {{}, {"30", "0", "1772438400"}, {"--calendars"}, {"--watch"}};
  for (const TestStore* store : {&missing, &unreadable}) {
    for (const auto& args : modes) {
      SCOPED_TRACE(args.empty() ? "events" : args[0]);
      Outcome got = run(store->root(), args);
      EXPECT_EQ(got.status, 2);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, "calendar-events: access not granted (full access required)\n");
      // The byte count pins the message exactly, its line feed included.
      EXPECT_EQ(got.err.size(), 59u);
    }
  }
}

TEST(CalendarHelperProgramTest, PrintsCalendarsOrEventsWhenGranted) {
  TestStore store;
  store.write("work/displayname", "Work");
  store.write("work/account", "me@corp.example");
  store.event("work/review.ics",
              "UID:review\r\nSUMMARY:Review\r\nLOCATION:Room/2\r\nDTSTART;TZID=Europe/Berlin:20260302T093000\r\n"
              "DTEND;TZID=Europe/Berlin:20260302T100000\r\nATTENDEE;CN=Ann:mailto:ann@corp.example\r\n");
  store.write("home/displayname", "Home");

  // The fourth argument comes after REFERENCE-TIME and is ignored. 1772438400 is 08:00 UTC on
  // 2026-03-02, which is 09:00 in Berlin, so the 09:30 start lies 30 minutes ahead, inside the
  // 240-minute look-ahead.
  Outcome events = run(store.root(), {"240", "0", "1772438400", "ignored"});
  EXPECT_EQ(events.status, 0);
  EXPECT_EQ(events.err, "");
  // Keys come in the helper's order, and times are local to TZ. LOCATION appears as "url" with its
  // slash written as "\/", and the attendee appears by its CN.
  EXPECT_EQ(events.out,
            "{\"id\":\"review\",\"calendar_id\":\"work\",\"calendar_name\":\"Work\",\"account\":\"me@corp.example\","
            "\"end\":\"2026-03-02 10:00\",\"title\":\"Review\",\"start\":\"2026-03-02 09:30\",\"minutes_until\":30,"
            "\"attendees\":[\"Ann\"],\"url\":\"Room\\/2\",\"uid\":\"review\"}\n");

  // Home is listed before work although it was written after it. A calendar without an account
  // file shows "Local".
  const std::string calendars =
      "{\"id\":\"home\",\"title\":\"Home\",\"account\":\"Local\"}\n"
      "{\"id\":\"work\",\"title\":\"Work\",\"account\":\"me@corp.example\"}\n";
  // "--calendars" also selects the listing when it follows two numbers.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--calendars"}, {"30", "0", "--calendars"}}) {
    Outcome got = run(store.root(), args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, calendars);
  }

  // A reference 1000 seconds after 1970 puts the 2026 event far outside the window: there are no
  // lines, and the status is still 0.
  Outcome empty_window = run(store.root(), {"240", "0", "1000"});
  EXPECT_EQ(empty_window.status, 0);
  EXPECT_EQ(empty_window.out, "");
}

TEST(CalendarHelperProgramTest, AFileAtAStoreLimitIsNamedOnceOnStandardError) {
  TestStore store;
  // Every minute of a 150,000-minute window: more than one event may give. It is cancelled, so that the
  // listing itself stays short.
  store.event("work/busy.ics",
              "UID:busy\r\nSTATUS:CANCELLED\r\nDTSTART:20260302T080000Z\r\nRRULE:FREQ=MINUTELY\r\n");
  store.event("work/calm.ics", "UID:calm\r\nDTSTART:20260401T080000Z\r\n");
  // The window starts at 08:00 UTC on 2026-03-02, the first occurrence of busy, and runs 150,000
  // minutes. Minutely repeats therefore pass the 100000 limit. Calm, at 43,200 minutes in, still
  // falls inside.
  Outcome got = run(store.root(), {"150000", "0", "1772438400"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "calendar store: " + (store.root() / "work" / "busy.ics").string() +
                         " reached its limit of 100000 occurrences of one event; the events found before it are"
                         " listed\n");
  // One line only: the cancelled busy event prints nothing, and calm's line is there.
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1);
  EXPECT_NE(got.out.find("\"uid\":\"calm\""), std::string::npos);
}

TEST(CalendarHelperProgramTest, StatusOnlyCountsInFirstPosition) {
  TestStore store;
  std::time_t now = std::time(nullptr);
  // The starts lie 20 and 40 minutes from now against a 30-minute look-ahead, so only "in" falls
  // inside it.
  store.event("c/in.ics", "UID:in\r\nDTSTART:" + utc_stamp(now + 20 * 60) + "\r\n");
  store.event("c/out.ics", "UID:out\r\nDTSTART:" + utc_stamp(now + 40 * 60) + "\r\n");
  // Events mode with a 30-minute look-ahead; "--status" fails to parse as the look-back.
  Outcome got = run(store.root(), {"30", "--status"});
  EXPECT_EQ(got.status, 0);
  EXPECT_THAT(got.out, ::testing::StartsWith("{\"id\":\"in\","));
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1);
}

TEST(CalendarHelperProgramTest, WatchPrintsOneLinePerBurstAndEndsWithItsInput) {
  TestStore store;
  store.write("work/displayname", "Work");
  Helper helper(store.root(), {"--watch"});
  // "watching" always comes first. ASSERT stops the test here when the program never reached watch
  // mode.
  ASSERT_EQ(helper.read_line(), "watching");

  store.event("work/a.ics", "UID:a\r\nDTSTART:20260302T080000Z\r\n");
  EXPECT_EQ(helper.read_line(), "changed");

  // Bytes on input are read past; only the end of input stops the watch.
  helper.send("input is ignored\n");
  // Three new files 50 ms apart form one burst. The program reports it with a single "changed",
  // then stays silent for a second.
  for (int i = 0; i < 3; ++i) {
    store.event("work/b" + std::to_string(i) + ".ics", "UID:b\r\nDTSTART:20260302T080000Z\r\n");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(helper.read_line(), "changed");
  EXPECT_EQ(helper.read_line(1000ms), "<none>") << "a burst is one line";

  // A new calendar folder counts as a change too.
  store.write("calendar-added/displayname", "New");
  EXPECT_EQ(helper.read_line(), "changed");

  // finish closes input. The program then exits 0 with nothing left on either stream, because
  // every line was already taken by read_line.
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.out(), "");
  EXPECT_EQ(helper.err(), "");
}

TEST(CalendarHelperProgramTest, WatchEndsAtOnceWhenInputEndsWithoutChanges) {
  TestStore store;
  store.write("work/displayname", "Work");
  // "--calendars" after "--watch" is ignored: watch mode still starts.
  Helper helper(store.root(), {"--watch", "--calendars"});
  ASSERT_EQ(helper.read_line(), "watching");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(helper.finish(), 0);
  // With no change pending, closing input must end the program well within three seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(helper.out(), "");
}

TEST(CalendarHelperProgramTest, WatchKeepsRunningOnAnInputThatHasNoBytesYet) {
  TestStore store;
  store.write("work/displayname", "Work");
  // A non-blocking input answers "nothing yet" rather than waiting; that is not its end.
  Helper helper(store.root(), {"--watch"}, O_NONBLOCK);
  ASSERT_EQ(helper.read_line(), "watching");
  // The pause lets the program run against the empty non-blocking input for a while before a
  // change arrives.
  std::this_thread::sleep_for(300ms);
  store.event("work/a.ics", "UID:a\r\nDTSTART:20260302T080000Z\r\n");
  EXPECT_EQ(helper.read_line(), "changed");
  helper.send("x");
  EXPECT_EQ(helper.finish(), 0);
}

TEST(CalendarHelperProgramTest, WatchWithoutStandardInputEndsAtOnce) {
  TestStore store;
  store.write("work/displayname", "Work");
  // No input at all is an input that has ended, also when the store's watch is opened after it.
  Helper helper(store.root(), {"--watch"}, Helper::CLOSED_INPUT);
  ASSERT_EQ(helper.read_line(), "watching");
  // exit_within instead of finish: the program must end on its own, while the test still holds its
  // input pipe open.
  EXPECT_EQ(helper.exit_within(5000ms), std::optional<int>(0));
}

}  // namespace
}  // namespace pellora::calendar_helper
