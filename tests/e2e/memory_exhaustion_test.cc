// Memory that runs out where our programs start: the runner, and the graph worker before any session
// exists, end with their documented statuses and never by a signal; a connection the worker cannot
// start for want of memory is let go at once, the worker with it, so the client hears how it ended.
// The speech worker's start is held to the same.
// The C library's allocations are failed by a library preloaded into the program; it cannot come
// before a sanitizer's runtime, so sanitizer builds skip these.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

const std::string kNotes = PELLORA_EXAMPLE_NOTES;
const std::string kRequest = R"({"operation":"rebuild_stats"})";

// The preloaded library's settings: fail allocation `nth` (and the `run` - 1 after it) of `program`;
// `from_start` counts every thread's from the program's start, otherwise only those off its first
// thread.
std::string failing(const std::string& program, uint64_t nth, uint64_t run, bool from_start) {
  return std::string("LD_PRELOAD='") + PELLORA_FAILING_ALLOCATION_PRELOAD + "' PELLORA_FAIL_ALLOCATION_IN=" + program +
         " PELLORA_FAIL_ALLOCATION=" + std::to_string(nth) + "+" + std::to_string(run) +
         (from_start ? " PELLORA_FAIL_ALLOCATION_FROM_START=1" : "");
}

std::string quoted(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += " '" + word + "'";
  return text;
}

std::string client_command() {
  return quoted({PELLORA_GRAPH_CLIENT, "--worker", PELLORA_GRAPH_WORKER, "--notes", kNotes, "--request", kRequest});
}

class MemoryExhaustionTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef PELLORA_SANITIZED
    GTEST_SKIP() << "a preloaded allocator cannot come before the sanitizers' runtime";
#endif
  }
  ScratchFolder scratch_;
};

// Every one of the runner's first allocations, and all of them, failed in turn: the envelope (status
// 0) or one line on standard error and status 1, never an abort.
TEST_F(MemoryExhaustionTest, TheRunnerEndsWithItsStatusWhicheverOfItsFirstAllocationsFails) {
  const std::string stream = (scratch_.path() / "stream").string();
  int status = 0;
  run_program({"/bin/sh", "-c",
               quoted({PELLORA_GRAPH_STREAM, "--notes", kNotes, "--request", kRequest}) + " > '" + stream + "'"},
              &status);
  ASSERT_EQ(describe_wait_status(status), exit_text(0));
  const std::string runner = quoted({PELLORA_GRAPH_RUN, "--workers", "0"}) + " < '" + stream + "'";
  size_t refused = 0;
  std::vector<std::pair<uint64_t, uint64_t>> cases;
  for (uint64_t nth = 1; nth <= 40; ++nth) cases.push_back({nth, 1});
  cases.push_back({1, 1'000'000'000});  // memory that never comes back
  for (const auto& [nth, run] : cases) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + "+" + std::to_string(run));
    const std::string output =
        run_program({"/bin/sh", "-c", failing("pellora-graph-run", nth, run, true) + runner + " 2>&1"}, &status);
    ASSERT_TRUE(WIFEXITED(status)) << describe_wait_status(status) << "\n" << output;
    if (WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(output.ends_with("}\n")) << output;
      continue;
    }
    ++refused;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_TRUE(output.ends_with('\n') && output.find('\n') == output.size() - 1) << output;
  }
  EXPECT_GT(refused, 0u);
}

// The worker's start-up (on its first thread, before it accepts a connection) failed at each of its
// first allocations, and with no memory at all from its start: the client hears that the worker ended
// with status 70 before answering, or gets its answer, never a worker ended by a signal.
TEST_F(MemoryExhaustionTest, TheWorkerEndsItsStartUpWithStatus70) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  const std::string ended = std::string("pellora-graph-client: the worker ") + PELLORA_GRAPH_WORKER +
                            " ended with status 70 before answering (";
  std::vector<std::pair<uint64_t, uint64_t>> cases;
  for (uint64_t nth = 1; nth <= 8; ++nth) cases.push_back({nth, 1});
  cases.push_back({1, 1'000'000'000});  // memory that stays exhausted
  for (const auto& [nth, run] : cases) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + "+" + std::to_string(run));
    int status = 0;
    const std::string output = run_program(
        {"/bin/sh", "-c", failing("pellora-graph-worker", nth, run, true) + client_command() + " 2>&1"}, &status);
    if (run == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    EXPECT_EQ(describe_wait_status(status), exit_text(1));
    EXPECT_EQ(output.rfind(ended, 0), 0u) << output;
  }
}

// The speech worker with no memory from its start (its speech framework is loaded before its main
// function) ends with status 70 too.
TEST_F(MemoryExhaustionTest, TheSpeechWorkerWithoutMemoryEndsItsStartUpWithStatus70) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  const std::string raw_audio = (scratch_.path() / "audio.raw").string();
  std::ofstream(raw_audio, std::ios::binary) << std::string(4, '\0');
  int status = 0;
  const std::string output =
      run_program({"/bin/sh", "-c",
                   failing("pellora-apple-speech-worker", 1, 1'000'000'000, true) +
                       quoted({PELLORA_SPEECH_CLIENT, "--worker", PELLORA_SPEECH_WORKER, "--audio", raw_audio, "--raw",
                               "--echo"}) +
                       " 2>&1"},
                  &status);
  EXPECT_EQ(describe_wait_status(status), exit_text(1));
  EXPECT_EQ(output.rfind(std::string("pellora-speech-client: the worker ") + PELLORA_SPEECH_WORKER +
                             " ended with status 70 before answering (",
                         0),
            0u)
      << output;
}

// One allocation fails as the worker starts the client's connection (its peer checks, on the
// connection's thread): the worker, which exists for that one session, ends with status 70 at once,
// and the client says so, rather than finding it still running when it gives up waiting. A failure
// the connection survives gives the answer.
TEST_F(MemoryExhaustionTest, AConnectionThatCannotStartEndsTheWorkerAtOnce) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  const std::string ended = std::string("pellora-graph-client: the worker ") + PELLORA_GRAPH_WORKER +
                            " ended with status 70 before answering (";
  size_t ended_at_once = 0;
  for (uint64_t nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    int status = 0;
    const std::string output = run_program(
        {"/bin/sh", "-c", failing("pellora-graph-worker", nth, 1, false) + client_command() + " 2>&1"}, &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    EXPECT_EQ(describe_wait_status(status), exit_text(1));
    EXPECT_EQ(output.rfind(ended, 0), 0u) << output;
    ++ended_at_once;
  }
  EXPECT_GT(ended_at_once, 0u);
}

}  // namespace
}  // namespace pellora::e2e
