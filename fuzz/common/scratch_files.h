// Files the harnesses lay out for readers that take a path: each process gets one folder of its own
// under the temporary folder, and a file is written whole or, when the disk refuses, left as it is
// (the reader then meets what is there, which is an input like any other).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// A new folder named after `prefix` under the temporary folder; the process ends when none can be made.
inline std::filesystem::path make_scratch_folder(const char* prefix) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

inline void write_scratch_file(const std::filesystem::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, contents.data(), contents.size()) < 0) {
  }
  ::close(fd);
}
