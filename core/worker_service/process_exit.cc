/*
 * Ends the process at once with _exit, first calling the test observer if one is stored in an
 * atomic pointer that any thread may set.
 */
#include "core/worker_service/process_exit.h"

#include <unistd.h>

#include <atomic>

namespace pellora::worker_service {
namespace {
std::atomic<ProcessExitObserver> exit_observer{nullptr};
}  // namespace

void exit_process(int status) {
  if (ProcessExitObserver observer = exit_observer.load(std::memory_order_acquire)) observer(status);
  _exit(status);
}

void set_process_exit_observer_for_testing(ProcessExitObserver observer) {
  exit_observer.store(observer, std::memory_order_release);
}

}  // namespace pellora::worker_service
