/*
 * Starts pthreads with a chosen stack size: detached, run and joined at once, or owned by a
 * SizedThread. The free functions pass the body through a ThreadStart record that create() hands
 * to pthread_create. A detached thread owns and frees its record. A joined one uses the caller's
 * record, where run_start stores any exception for the caller to rethrow.
 */
#include "base/sized_thread.h"

#include <pthread.h>

#include "base/fault_injection.h"

#include <exception>
#include <memory>

namespace pellora {
namespace {

struct ThreadStart {
  std::function<void()> body;
  std::exception_ptr failure;
};

void* run_start(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  try {
    start->body();
  } catch (...) {
    start->failure = std::current_exception();
  }
  return nullptr;
}

void* run_detached(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  // Uncaught here, as on any other thread: the process ends.
  start->body();
  return nullptr;
}

// Steps run in order: stack size, then the detached state only when asked, then the thread.
// Short-circuiting stops at the first failure. The attributes are destroyed on every path once
// init succeeded.
bool create(size_t stack_bytes, bool detached, void* (*entry)(void*), ThreadStart* start, pthread_t* thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool made = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
              (!detached || pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0) &&
              pthread_create(thread, &attributes, entry, start) == 0;
  pthread_attr_destroy(&attributes);
  return made;
}

}  // namespace

bool start_detached_thread(size_t stack_bytes, std::function<void()> body) {
  // On the heap because the thread may outlive this call; if creation fails the unique_ptr still
  // frees it and the body never runs.
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), nullptr});
  pthread_t thread;
  if (!create(stack_bytes, true, &run_detached, start.get(), &thread)) return false;
  start.release();  // the thread owns it now
  return true;
}

bool run_on_thread(size_t stack_bytes, const std::function<void()>& body) {
  // Lives on this frame, which stays alive because the thread is joined before the exception is
  // read.
  ThreadStart start{body, nullptr};
  pthread_t thread;
  if (!create(stack_bytes, false, &run_start, &start, &thread)) return false;
  pthread_join(thread, nullptr);
  if (start.failure) std::rethrow_exception(start.failure);
  return true;
}

bool SizedThread::start(size_t stack_bytes, std::function<void()> body) {
  // started_ stays true until join(), so a second start is refused. A due fault at the
  // thread-start site also returns false before any thread is made.
  if (started_ || fault_due(FaultSite::kThreadStart)) return false;
  body_ = std::move(body);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  started_ = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
             pthread_create(&thread_, &attributes, &SizedThread::run, this) == 0;
  pthread_attr_destroy(&attributes);
  return started_;
}

void SizedThread::join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

void* SizedThread::run(void* self) {
  static_cast<SizedThread*>(self)->body_();
  return nullptr;
}

}  // namespace pellora
