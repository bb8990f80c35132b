// What stands in on Linux for the app sandbox and the hardened runtime the workers carry on macOS. It
// goes on right after the ceilings, before the first connection is accepted, and nothing in it can be
// undone by the process:
//
//   - no new privileges (no set-user-id program could raise them, and none may be run anyway);
//   - not dumpable and a core-file size of 0: no other process of the user may attach a debugger or
//     read the worker's memory, and a crash never leaves the notes or the audio in a core file;
//   - Landlock: after start-up the worker may read only its params' readable_paths (and the programs
//     it kept open to check itself and its launcher), and write, create or remove nothing. Where the
//     kernel has no Landlock the worker says so on standard error and goes on without it;
//   - a seccomp filter that refuses ptrace, reading or writing other processes' memory, taking their
//     descriptors, sockets of any family but Unix, Unix datagram sockets, connect, bind and listen,
//     io_uring (a way around the socket rules), truncating by path, typing into a terminal, and every
//     call that would lift a ceiling: setrlimit and prlimit64 with a new limit, setitimer and alarm on
//     the real-time clock, a new action for SIGALRM, changing or deleting a timer, and making the
//     process dumpable again. Threads still start.
#pragma once

#include "base/result.h"
#include "core/worker_service/service_params.h"

namespace pellora::worker_service {

// Installs the sandbox in the order above. Returns the first failure's text, which opens with
// params.subject. Irreversible: tests call it only in a child process.
Status install_sandbox(const WorkerServiceParams& params);

// Whether this kernel offers Landlock (what install_sandbox would confine files with).
bool landlock_available();

}  // namespace pellora::worker_service
