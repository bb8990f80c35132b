// The one way a worker process ends on purpose: the immediate exit, with no clean-up handlers and
// nothing flushed.
#pragma once

namespace pellora::worker_service {

[[noreturn]] void exit_process(int status);

// Tests only: a function called with the status just before the process exits, so a test running a
// worker in a child process can report what it saw. It cannot keep the process alive.
using ProcessExitObserver = void (*)(int status);
void set_process_exit_observer_for_testing(ProcessExitObserver observer);

}  // namespace pellora::worker_service
