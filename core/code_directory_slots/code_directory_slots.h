// The two workers' code-directory-hash slots. Each slot is a marker text followed by forty "0" digits,
// the width of one 20-byte code-directory hash in hex, which release tooling finds in the binary by its
// plain exported name and fills in; no code of either worker reads it. Both workers carry both slots,
// so this module holds nothing else: taking the slots brings neither worker's code along.
#pragma once

#include <cstddef>

extern "C" const char EMBEDDED_GRAPH_WORKER_CDHASH[];
extern "C" const char EMBEDDED_APPLE_SPEECH_WORKER_CDHASH[];

namespace pellora::code_directory_slots {

inline constexpr size_t EMBEDDED_GRAPH_WORKER_CDHASH_LENGTH = 71;
inline constexpr size_t EMBEDDED_APPLE_SPEECH_WORKER_CDHASH_LENGTH = 78;

}  // namespace pellora::code_directory_slots
