// What stands in on Linux for the app sandbox and the hardened runtime the workers carry on macOS. It
// goes on right after the ceilings, before the first connection is accepted, and nothing in it can be
// undone by the process:
//
//   - every descriptor the launcher left open is closed but the standard streams and the one listening
//     socket passed to the worker (LISTEN_FDS=1): nothing else the launcher held can be read or used;
//   - the worker leaves the launcher's session and terminal (setsid), and its standard input is
//     /dev/null: no terminal takes its requests;
//   - standard output and error take log lines only: a file there is opened again write-only and
//     appending, a terminal write-only, a pipe open for writing only is kept, anything else is
//     /dev/null, so nothing the launcher handed over can be read, mapped or sent through;
//   - no capability left in any set (root's user id keeps none of root's powers);
//   - no new privileges (no set-user-id program could raise them, and none may be run anyway);
//   - not dumpable and a core-file size of 0: no other process of the user may attach a debugger or
//     read the worker's memory, and a crash never leaves the notes or the audio in a core file;
//   - Landlock at the newest version the kernel offers: after start-up the worker may read only its
//     params' readable_paths (and the programs it kept open to check itself and its launcher), and
//     write, create, remove or truncate nothing, send no device requests to files it opens, bind or
//     connect no TCP port, and signal or reach through abstract sockets no process outside itself. What
//     the kernel lacks the worker names in one line on standard error, and goes on without it;
//   - a seccomp filter that allows only the calls the shell and the worker make once they serve
//     (allowed_calls.h: the shell's table in sandbox.cc, the worker's in its params), each with its
//     arguments tested as the kernel reads them, and refuses every other call with ENOSYS, calls by
//     another architecture's numbers included. Two calls are made again by the sandbox's own SIGSYS
//     handler in a safe form (sandbox.cc): an open without O_NOFOLLOW gets it, and the C library's
//     fstat (newfstatat with AT_EMPTY_PATH) is the descriptor-only fstat, any other path refused.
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
