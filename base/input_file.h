// Files a user names on a command line (a recording, a vocabulary, corrections, a key, a program): read
// only when they are what a user means by a file, and refused otherwise in one sentence that names the
// path and says what is wrong, never with an exception or a wait on a device.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace pellora {

enum class EmptyFile : uint8_t { kRefused, kAccepted };

// The whole contents of the file at `path` (links followed). A regular file and a pipe (a FIFO, or a
// shell's process substitution) are read to their end; a folder, a device or a socket is refused
// before it is opened, as is an empty file unless `empty` accepts it. Failures read, for instance,
// "notes is a folder, not a file", "cannot open key.pem: Permission denied" or "audio.wav is empty".
//
// A file larger than `max_bytes` is refused ("vocabulary.json is larger than 16 MiB") in constant
// memory: a regular file by its size before a byte is read, a pipe once it has given one byte more.
Result<std::string> read_input_file(const std::string& path, EmptyFile empty = EmptyFile::kRefused,
                                    uint64_t max_bytes = UINT64_MAX);

// The same checks for a regular file that someone else will open or run (a program to sign or to start),
// without reading it: it must exist, be a regular file that is not empty, and open for reading.
Status check_regular_input_file(const std::string& path);

}  // namespace pellora
