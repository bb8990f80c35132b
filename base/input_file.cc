#include "base/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/descriptor.h"

namespace pellora {
namespace {

// What the path names, when it is not something a program reads as a file.
Status check_kind(const std::string& path, const struct stat& info, bool pipe_allowed);

}  // namespace

Status check_regular_file_kind(const std::string& path, const struct stat& info) {
  return check_kind(path, info, false);
}

namespace {

Status check_kind(const std::string& path, const struct stat& info, bool pipe_allowed) {
  const mode_t type = info.st_mode & S_IFMT;
  if (type == S_IFREG || (pipe_allowed && type == S_IFIFO)) return Status::success();
  const char* kind = type == S_IFDIR                     ? "a folder"
                     : type == S_IFCHR || type == S_IFBLK ? "a device"
                     : type == S_IFSOCK                   ? "a socket"
                     : type == S_IFIFO                    ? "a pipe"
                                                          : "not a regular file";
  return make_error(path + " is " + kind + ", not a file");
}

// Looks at the path before opening it (opening a device may wait or change its state), then again at
// what was opened, in case the path changed in between. The open itself never waits: a path swapped
// for a pipe with no writer (or a device) in between is opened without blocking and then refused; a
// pipe that is allowed is read with waiting, as a pipe is.
Result<Descriptor> open_checked(const std::string& path, bool pipe_allowed, struct stat* info) {
  if (::stat(path.c_str(), info) != 0) return make_error("cannot open " + path + ": " + std::strerror(errno));
  PELLORA_RETURN_IF_ERROR(check_kind(path, *info, pipe_allowed));
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return make_error("cannot open " + path + ": " + std::strerror(errno));
  Descriptor fd(opened);
  if (::fstat(fd.get(), info) != 0) return make_error("cannot open " + path + ": " + std::strerror(errno));
  PELLORA_RETURN_IF_ERROR(check_kind(path, *info, pipe_allowed));
  if (S_ISFIFO(info->st_mode)) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return make_error("cannot open " + path + ": " + std::strerror(errno));
    }
  }
  return fd;
}

// "16 MiB", or the bytes when they are no whole number of MiB.
std::string size_text(uint64_t bytes) {
  constexpr uint64_t MIB = uint64_t{1} << 20;
  return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

Result<Descriptor> open_regular_file(const std::string& path, struct stat* info) {
  return open_checked(path, false, info);
}

Result<std::string> read_input_file(const std::string& path, EmptyFile empty, uint64_t max_bytes) {
  struct stat info;
  Result<Descriptor> opened = open_checked(path, true, &info);
  if (!opened.ok()) return std::move(opened).take_error();
  const Descriptor fd = std::move(*opened);
  const Error too_large = make_error(path + " is larger than " + size_text(max_bytes));
  if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > max_bytes) return too_large;
  std::string contents;
  if (S_ISREG(info.st_mode) && info.st_size > 0) contents.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("cannot read " + path + ": " + std::strerror(errno));
    }
    contents.append(buffer, static_cast<size_t>(n));
    if (contents.size() > max_bytes) return too_large;
  }
  if (contents.empty() && empty == EmptyFile::kRefused) return make_error(path + " is empty");
  return contents;
}

Status check_regular_input_file(const std::string& path) {
  struct stat info;
  Result<Descriptor> opened = open_checked(path, false, &info);
  if (!opened.ok()) return std::move(opened).take_error();
  if (info.st_size == 0) return make_error(path + " is empty");
  return Status::success();
}

Result<InputFile> open_input_file(const std::string& path) {
  struct stat info;
  Result<Descriptor> opened = open_checked(path, true, &info);
  if (!opened.ok()) return std::move(opened).take_error();
  // A file of the kernel's (/proc) says 0 and holds more: its size is found by reading it.
  std::optional<uint64_t> size;
  if (S_ISREG(info.st_mode) && info.st_size > 0) size = static_cast<uint64_t>(info.st_size);
  return InputFile(std::move(*opened), path, size);
}

Result<size_t> InputFile::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd_.get(), out.data() + done, out.size() - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("cannot read " + path_ + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (read_ == 0 && done == 0 && !out.empty()) return make_error(path_ + " is empty");
  read_ += done;
  return done;
}

}  // namespace pellora
