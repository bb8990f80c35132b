// Threads with a stack size of our choosing. std::thread takes the process default (8 MiB of address
// space on most systems), which is too much for a thread that mostly waits and too little to promise
// for one that runs a worker body.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace pellora {

// Starts body on a detached thread with a stack of stack_bytes. False when no thread could be made
// (at the address-space or thread limit); body has not run then.
bool start_detached_thread(size_t stack_bytes, std::function<void()> body);

// Runs body on a new thread with a stack of stack_bytes and waits for it to end. An exception that
// leaves body is rethrown here. False when no thread could be made; body has not run then.
bool run_on_thread(size_t stack_bytes, const std::function<void()>& body);

// A thread with a stack of stack_bytes that its owner waits for before going: the owner's state
// the body uses stays alive while it runs. An exception that leaves body ends the process, as on
// any other thread.
class SizedThread {
 public:
  SizedThread() = default;
  ~SizedThread() { join(); }
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

  // False when no thread could be made (or one runs already); body has not run then.
  bool start(size_t stack_bytes, std::function<void()> body);
  // Waits for the body to end; nothing when no thread runs.
  void join();

 private:
  static void* run(void* self);

  std::function<void()> body_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace pellora
