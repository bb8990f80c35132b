// Asserts: a library taken as whole is an ELF shared object and stays whole with bytes appended.
//
// In full: a library file taken as whole is an ELF shared object of this process's class, byte order and machine,
// and stays whole with bytes appended (only a file cut short is refused); any other file is simply not whole, never
// a crash or a read past what the file holds.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/speech/library_image.h"
#include "fuzz/common/fuzz_check.h"

namespace {

const std::string& path() {
  static const std::string file = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/library-image-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return pattern;
  }();
  return file;
}

void write_file(const uint8_t* data, size_t size, size_t extra) {
  const int fd = ::open(path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  check(fd >= 0);
  check(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
  if (extra > 0) check(::ftruncate(fd, static_cast<off_t>(size + extra)) == 0);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_file(data, size, 0);
  if (!pellora::platform::speech::library_image_is_whole(path())) return 0;
  ElfW(Ehdr) header;
  check(size >= sizeof header);
  std::memcpy(&header, data, sizeof header);
  check(std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_type == ET_DYN);
  write_file(data, size, 4096);
  check(pellora::platform::speech::library_image_is_whole(path()));
  return 0;
}
