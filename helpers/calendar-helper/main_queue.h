// The main thread's queue in watch mode: tasks posted from other threads and cancellable work items due at
// a deadline, all run in order on the one thread that calls run(). Store-change notices are delivered
// here, so the debounce state is only ever touched by this thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace pellora::calendar_helper {

using Clock = std::chrono::steady_clock;

// A block that may be cancelled until it starts; cancelling after it ran has no effect.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> block) : block_(std::move(block)) {}
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  void perform() {
    if (!cancelled()) block_();
  }

 private:
  std::function<void()> block_;
  std::atomic<bool> cancelled_{false};
};

class MainQueue {
 public:
  // Runs `task` on the queue's thread as soon as it is free, after the tasks posted before it.
  void post(std::function<void()> task);
  // Runs `item` on the queue's thread at `deadline` (or as soon after as the thread is free), unless it
  // has been cancelled by then. Items due together run in the order they were scheduled.
  void post_at(Clock::time_point deadline, std::shared_ptr<WorkItem> item);
  // Serves the queue until stop(); returns at once when stop() came first.
  void run();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<Clock::time_point, std::shared_ptr<WorkItem>> timers_;
  bool stopped_ = false;
};

}  // namespace pellora::calendar_helper
