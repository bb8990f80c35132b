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
#include "fuzz/common/scratch_files.h"

namespace {

const std::string& path() {
  static const std::string file = make_scratch_file("library-image-fuzz");
  return file;
}

void write_file(const uint8_t* data, size_t size, size_t extra) {
  write_scratch_file(path(), std::string_view(reinterpret_cast<const char*>(data), size), extra);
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
