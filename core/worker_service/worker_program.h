// A worker program run for one session from the client's side, as the desktop application runs its XPC
// services: started on demand, one session, then it ends. Shared by the graph and speech clients, so
// that both name the program that failed and say how it ended.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace pellora::worker_service {

// Fails, naming the path, unless `program` is a regular file that is not empty, can be read (a worker
// opens its own program to check its peers) and can be executed.
Status check_worker_program(const std::string& program);

// How a process ended, from its wait status: "status 78", or "signal 14 (Alarm clock)".
std::string describe_process_end(int wait_status);

// Checks the program, starts it as a socket-activated service, runs the session with `request` over
// one connection and returns the response once the worker has ended with status 0. A failure names the
// program and, when the worker ended (before answering, or after it with another status than 0), its
// exit status or signal, beside the session's own account of what went wrong.
Result<std::vector<uint8_t>> run_worker_program(const std::string& program, std::span<const uint8_t> request,
                                                uint64_t max_response_bytes);

// Sends one chunk of the request (1 to MAX_CHUNK_BYTES bytes), taking the bytes over.
using RequestChunkSender = std::function<Status(std::vector<uint8_t>& chunk)>;
// Makes the request and hands it over chunk by chunk as it goes.
using RequestWriter = std::function<Status(const RequestChunkSender& send)>;

// As above, with the request sent while `write` makes it: the worker is started first, and each chunk
// goes out as soon as it is made. A failure of the writer's own (not of a send) gives the session up
// and is returned as it is; a failed send is explained as above.
Result<std::vector<uint8_t>> run_worker_program(const std::string& program, const RequestWriter& write,
                                                uint64_t max_response_bytes);

}  // namespace pellora::worker_service
