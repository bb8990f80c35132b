#include "platform/speech/helper_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace pellora::platform::speech {
namespace {

using namespace std::chrono_literals;

TEST(HelperTasks, HelpersShareTheWorkAndTheirFailureIsTheCallers) {
  std::atomic<int> runs{0};
  const Status done = run_beside_helpers(2, [&runs] {
    ++runs;
    return Status::success();
  });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(runs, 3);

  std::atomic<int> calls{0};
  const Status failed = run_beside_helpers(1, [&calls]() -> Status {
    return calls++ == 0 ? Status::success() : Status(make_error("a helper failed"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "a helper failed");
}

TEST(HelperTasks, AHelperThatCannotStartLeavesTheWorkToTheCaller) {
  std::atomic<int> runs{0};
  const Status done = run_beside_helpers(
      3,
      [&runs] {
        ++runs;
        return Status::success();
      },
      [](std::function<Status()>) -> Task<Status> { throw std::system_error(EAGAIN, std::generic_category()); });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(runs, 1);
}

// The failure after a helper was queued (an allocation that fails while the caller records it) must
// not let the helper use the caller's objects once they are gone: it either finished before the call
// threw, or it never begins.
TEST(HelperTasks, AHelperQueuedBeforeAFailureNeverOutlivesTheCall) {
  for (int round = 0; round < 20; ++round) {
    struct CallersObjects {
      std::atomic<bool> gone{false};
      std::atomic<int> late{0};
    };
    auto objects = std::make_shared<CallersObjects>();
    // The helper's work holds no share of the caller's objects: only a plain pointer, as the
    // analyzer's decoders hold its recording.
    CallersObjects* mine = objects.get();
    const std::function<Status()> work = [mine] {
      std::this_thread::sleep_for(2ms);
      if (mine->gone) ++mine->late;
      return Status::success();
    };
    const StartHelperTask queue_then_fail = [](std::function<Status()> body) -> Task<Status> {
      Task<Status> queued = Task<Status>::start(std::move(body));
      throw std::bad_alloc();
    };
    EXPECT_THROW(run_beside_helpers(1, work, queue_then_fail), std::bad_alloc);
    objects->gone = true;
    // Long enough for a pool thread to take a helper left queued.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(objects->late, 0) << "round " << round;
  }
}

}  // namespace
}  // namespace pellora::platform::speech
