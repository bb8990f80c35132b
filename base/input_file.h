// Files a user names on a command line (a recording, a vocabulary, corrections, a key, a program): read
// only when they are what a user means by a file, and refused otherwise in one sentence that names the
// path and says what is wrong, never with an exception or a wait on a device.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/descriptor.h"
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

// The regular file at `path`, open for reading, and what fstat says of it: refused as read_input_file
// refuses anything else (a pipe too), and never waiting on a path that was swapped for a pipe or a
// device after its first look.
Result<Descriptor> open_regular_file(const std::string& path, struct stat* info);
// Nothing when `info` (of `path`) is a regular file's; else "PATH is a pipe, not a file" and the like.
Status check_regular_file_kind(const std::string& path, const struct stat& info);

// The same checks for a regular file that someone else will open or run (a program to sign or to start),
// without reading it: it must exist, be a regular file that is not empty, and open for reading.
Status check_regular_input_file(const std::string& path);

// A file a user named, opened after the checks of read_input_file, for a reader that takes it in
// pieces and stops as soon as it has seen enough (a recording longer than its limit): no more of
// the file is ever held than the reader keeps.
class InputFile {
 public:

  // Up to out.size() bytes (fewer only at the end, 0 there), or "cannot read PATH: ...". A file
  // that holds nothing at all fails its first read with "PATH is empty".
  Result<size_t> read(std::span<uint8_t> out);
  // The size of a regular file, known before anything is read; none for a pipe (or a file of the
  // kernel's, which says 0).
  std::optional<uint64_t> size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<InputFile> open_input_file(const std::string& path);
  InputFile(Descriptor fd, std::string path, std::optional<uint64_t> size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

  Descriptor fd_;
  std::string path_;
  std::optional<uint64_t> size_;
  uint64_t read_ = 0;
};

// Opens a regular file or a pipe as read_input_file would read it; one that holds nothing fails its
// first read.
Result<InputFile> open_input_file(const std::string& path);

}  // namespace pellora
