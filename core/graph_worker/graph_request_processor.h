// The graph worker's body as the service shell calls it at "finish".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/growing_bytes.h"
#include "base/result.h"

namespace pellora::graph_worker {

// Reads the policy graph stream, runs the requested projection on its notes and returns the response
// envelope, or the first failure's text: a stream check's message, "SQLite error: {}" or
// "IO error: {}" around the engine's own text, or an envelope message. An allocation that fails
// anywhere gives the same answer or the refusal for exhausted resources (below), never a note read
// as unreadable. `request` may be empty and is
// not referenced after the call; the notes are read where they lie in it. The work that depends on
// one note alone runs on default_ahead_workers() threads besides the caller's (none on a single
// core), and no more threads than that are started.
//
// Where `let_go` is given, the front of the request is handed back through it as the notes in it are
// indexed and the manifest digest has passed them, a few MiB at a time, so that the request's memory
// shrinks while the index grows; nothing reads those bytes again.
Result<std::vector<uint8_t>> process_policy_graph_stream(std::span<const uint8_t> request,
                                                         const LetGoOfPrefix& let_go = {});

// The same with `workers` threads besides the caller's; every answer and every failure text is the
// same for any number, 0 included. An exception on any thread (std::bad_alloc above all, whether our
// code's or a library's allocation failed) stops the threads at once and makes the request start
// again on the caller's thread alone. Memory that runs out there too refuses the request with
// "IO error: graph corpus resource budget or deadline exceeded", the engine's refusal for a request
// that exhausts its resources; any other exception there leaves the call. Once some of the request
// was let go, it cannot start again: memory that runs out on the threads then refuses it at once
// with that text, and any other exception leaves the call.
Result<std::vector<uint8_t>> process_policy_graph_stream_with_workers(std::span<const uint8_t> request,
                                                                      unsigned workers,
                                                                      const LetGoOfPrefix& let_go = {});

}  // namespace pellora::graph_worker
