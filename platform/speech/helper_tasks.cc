#include "platform/speech/helper_tasks.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace pellora::platform::speech {

namespace {

// What the helpers share with the call, owned by every helper's task and by the call: a helper task
// that outlives the call finds it closed and leaves the work alone.
struct Gate {
  std::mutex lock;
  std::condition_variable idle;
  const std::function<Status()>* work = nullptr;  // none once closed
  size_t working = 0;

  Status enter_and_run() {
    const std::function<Status()>* mine = nullptr;
    {
      const std::lock_guard<std::mutex> held(lock);
      if (work == nullptr) return Status::success();
      mine = work;
      ++working;
    }
    Status outcome = Status::success();
    try {
      outcome = (*mine)();
    } catch (...) {
      leave();
      throw;
    }
    leave();
    return outcome;
  }

  void leave() {
    {
      const std::lock_guard<std::mutex> held(lock);
      --working;
    }
    idle.notify_all();
  }

  // Lets no helper begin and waits for those that did.
  void close() noexcept {
    std::unique_lock<std::mutex> held(lock);
    work = nullptr;
    idle.wait(held, [this] { return working == 0; });
  }
};

// Closes the gate however the call ends.
struct Closer {
  Gate& gate;
  ~Closer() { gate.close(); }
};

}  // namespace

Status run_beside_helpers(size_t helpers, const std::function<Status()>& work, const StartHelperTask& start) {
  auto gate = std::make_shared<Gate>();
  gate->work = &work;
  const Closer closer{*gate};
  std::vector<Task<Status>> started;
  // Before anything is queued, so that recording a queued helper cannot fail.
  started.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      started.push_back(start([gate] { return gate->enter_and_run(); }));
    } catch (const std::system_error&) {
      break;  // fewer helpers, not none: this thread works too
    }
  }
  Status mine = work();
  // Every helper is awaited, whatever this thread's outcome.
  for (Task<Status>& helper : started) {
    Status theirs = helper.value();
    if (mine.ok() && !theirs.ok()) mine = std::move(theirs);
  }
  return mine;
}

}  // namespace pellora::platform::speech
