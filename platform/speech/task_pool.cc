#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/speech/task_runtime.h"

namespace pellora::platform::speech {

namespace {

// Enough for one recognition: the results reader, the analysis and its second decoder, and one
// framework call, with one to spare. Waiting pool threads run unclaimed tasks themselves, so fewer
// threads would only mean less at once, never a task left waiting.
constexpr int POOL_THREADS = 5;

// In the static TLS block: the library is opened at run time, and a variable in dynamically allocated
// TLS would be one that leak checkers scanning threads cannot always find.
__attribute__((tls_model("initial-exec"))) thread_local bool on_pool_thread = false;

class TaskPool {
 public:
  void submit(std::shared_ptr<PoolJob> job) {
    {
      const std::lock_guard<std::mutex> held(lock_);
      // Threads only: the speech worker may not start processes, and may start threads. A pool that
      // cannot start a single thread refuses the job (std::system_error) instead of queueing it
      // for nobody.
      while (threads_ < POOL_THREADS) {
        try {
          std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
          if (threads_ == 0) throw;
          break;
        }
        ++threads_;
      }
      jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
  }

 private:
  void serve() {
    on_pool_thread = true;
    for (;;) {
      std::shared_ptr<PoolJob> job;
      {
        std::unique_lock<std::mutex> held(lock_);
        queued_.wait(held, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job->run_if_unclaimed();
    }
  }

  std::mutex lock_;
  std::condition_variable queued_;
  std::deque<std::shared_ptr<PoolJob>> jobs_;
  int threads_ = 0;
};

// Never destroyed: its threads live as long as the process and may be waiting on it at exit.
TaskPool& task_pool() {
  static TaskPool* pool = new TaskPool;
  return *pool;
}

}  // namespace

void submit_to_task_pool(std::shared_ptr<PoolJob> job) { task_pool().submit(std::move(job)); }

bool current_thread_is_in_task_pool() { return on_pool_thread; }

}  // namespace pellora::platform::speech
