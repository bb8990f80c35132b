// The framework's asynchronous task runtime: tasks on a small shared pool of threads, and an
// asynchronous sequence with unbounded buffering.
//
// Every asynchronous framework call returns a Task whose body runs on the pool, never on the thread
// that started it. value() waits for the body's result. A pool thread that waits for a task nobody
// has picked up yet runs that task itself, so tasks that await tasks cannot starve the small pool.
//
// A body that throws (running out of memory is the one failure the framework does not report as a
// value) never ends the process: a task whose value is a Result or Status gets the failure as its
// error; any other task hands the exception to whoever awaits its value.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace pellora::platform::speech {

// A unit of work the pool runs at most once, whoever claims it first.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run_if_unclaimed() noexcept = 0;
};

// Queues `job` for the pool, starting the pool's threads on first use.
void submit_to_task_pool(std::shared_ptr<PoolJob> job);

// True on the pool's own threads.
bool current_thread_is_in_task_pool();

// The value of a task without one.
struct Done {};

// The text of the exception being handled, as a failure of the framework.
inline std::string escaped_failure_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "The speech framework ran out of memory.";
  } catch (const std::exception& failure) {
    return std::string("The speech framework failed: ") + failure.what();
  } catch (...) {
    return "The speech framework failed.";
  }
}

template <typename T>
class Task {
 public:
  // Starts `body` on the pool.
  static Task start(std::function<T()> body) {
    auto state = std::make_shared<State>();
    state->body = std::move(body);
    submit_to_task_pool(state);
    return Task(std::move(state));
  }

  // Waits for the body's result; once per task.
  T value() {
    if (current_thread_is_in_task_pool()) state_->run_if_unclaimed();
    std::unique_lock<std::mutex> held(state_->lock);
    state_->finished.wait(held, [this] { return state_->result.has_value() || state_->failure != nullptr; });
    if (state_->failure != nullptr) std::rethrow_exception(state_->failure);
    return std::move(*state_->result);
  }

 private:
  struct State final : PoolJob {
    std::mutex lock;
    std::condition_variable finished;
    bool claimed = false;
    std::function<T()> body;
    std::optional<T> result;
    std::exception_ptr failure;

    void run_if_unclaimed() noexcept override {
      {
        const std::lock_guard<std::mutex> held(lock);
        if (claimed) return;
        claimed = true;
      }
      std::optional<T> value;
      std::exception_ptr escaped;
      try {
        value.emplace(body());
      } catch (...) {
        escaped = std::current_exception();
        if constexpr (std::is_constructible_v<T, Error>) {
          try {
            value.emplace(make_error(escaped_failure_text()));
            escaped = nullptr;
          } catch (...) {
          }
        }
      }
      body = nullptr;
      {
        const std::lock_guard<std::mutex> held(lock);
        if (value) {
          result.emplace(std::move(*value));
        } else {
          failure = escaped;
        }
      }
      finished.notify_all();
    }
  };

  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A sequence of values handed from producers to one consumer, buffered without bound. The producer
// yields and finishes (normally or with an error); the consumer's next() waits for the next value and
// answers nothing once the sequence has ended. Values yielded after the end are dropped.
template <typename T>
class AsyncStream {
 public:
  void yield(T value) {
    {
      const std::lock_guard<std::mutex> held(lock_);
      if (finished_) return;
      values_.push_back(std::move(value));
    }
    changed_.notify_all();
  }

  // Ends the sequence; an error is delivered after the values already buffered.
  void finish(std::optional<std::string> error = std::nullopt) {
    {
      const std::lock_guard<std::mutex> held(lock_);
      if (finished_) return;
      finished_ = true;
      error_ = std::move(error);
    }
    changed_.notify_all();
  }

  Result<std::optional<T>> next() {
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait(held, [this] { return !values_.empty() || finished_; });
    if (!values_.empty()) {
      T value = std::move(values_.front());
      values_.pop_front();
      return std::optional<T>(std::move(value));
    }
    if (error_) return make_error(*error_);
    return std::optional<T>();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<T> values_;
  bool finished_ = false;
  std::optional<std::string> error_;
};

}  // namespace pellora::platform::speech
