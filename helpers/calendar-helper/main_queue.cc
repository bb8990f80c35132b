/*
 * Serves the watch-mode queue on one thread. post and post_at add work under the one mutex and
 * wake the thread in run(). That thread serves every posted task before any timer, runs due timers
 * in deadline order, and otherwise sleeps until the earliest deadline or a new post.
 */
#include "helpers/calendar-helper/main_queue.h"

namespace pellora::calendar_helper {

void MainQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void MainQueue::post_at(Clock::time_point deadline, std::shared_ptr<WorkItem> item) {
  {
    std::lock_guard lock(mutex_);
    // A multimap keeps equal deadlines in insertion order.
    timers_.emplace(deadline, std::move(item));
  }
  wake_.notify_one();
}

void MainQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return;
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is released around each task and each timer item, and the entry is removed first.
      // Work run here may then post or stop without deadlocking, and never meets itself still
      // queued.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (!timers_.empty()) {
      auto first = timers_.begin();
      if (first->first <= Clock::now()) {
        std::shared_ptr<WorkItem> item = std::move(first->second);
        timers_.erase(first);
        lock.unlock();
        item->perform();
        lock.lock();
        continue;
      }
      // A post or stop wakes this wait early. The loop then starts again from the top, so a nearer
      // deadline that has just been added is honoured.
      wake_.wait_until(lock, first->first);
      continue;
    }
    wake_.wait(lock);
  }
}

void MainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace pellora::calendar_helper
