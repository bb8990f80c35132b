#include "platform/speech/library_image.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace pellora::platform::speech {

namespace {

// ElfW(Ehdr) and friends are the headers of this process's own class, the only one it can load.
#if __SIZEOF_POINTER__ == 8
constexpr unsigned char NATIVE_CLASS = ELFCLASS64;
#else
constexpr unsigned char NATIVE_CLASS = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char NATIVE_DATA = ELFDATA2LSB;
#else
constexpr unsigned char NATIVE_DATA = ELFDATA2MSB;
#endif
#if defined(__x86_64__)
constexpr uint16_t NATIVE_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t NATIVE_MACHINE = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t NATIVE_MACHINE = EM_386;
#elif defined(__arm__)
constexpr uint16_t NATIVE_MACHINE = EM_ARM;
#else
#error "the native ELF machine of this architecture is not known"
#endif

// Whether [offset, offset + count * size) lies inside a file of `file_size` bytes, without overflow.
bool table_fits(uint64_t offset, uint64_t count, uint64_t size, uint64_t file_size) {
  if (offset > file_size) return false;
  if (size != 0 && count > (file_size - offset) / size) return false;
  return true;
}

bool read_exactly(int fd, void* out, size_t bytes, uint64_t offset) {
  auto* at = static_cast<unsigned char*>(out);
  while (bytes > 0) {
    const ssize_t n = pread(fd, at, bytes, static_cast<off_t>(offset));
    if (n <= 0) return false;
    at += n;
    bytes -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool image_is_whole(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
  const uint64_t file_size = static_cast<uint64_t>(info.st_size);

  ElfW(Ehdr) header{};
  if (file_size < sizeof header || !read_exactly(fd, &header, sizeof header, 0)) return false;
  if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
      header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
      header.e_ident[EI_CLASS] != NATIVE_CLASS || header.e_ident[EI_DATA] != NATIVE_DATA ||
      header.e_type != ET_DYN || header.e_machine != NATIVE_MACHINE) {
    return false;
  }

  // Program headers: the loader reads them all and maps the file bytes of every loadable segment.
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum == PN_XNUM ||
      !table_fits(header.e_phoff, header.e_phnum, sizeof(ElfW(Phdr)), file_size)) {
    return false;
  }
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!read_exactly(fd, segments.data(), segments.size() * sizeof(ElfW(Phdr)), header.e_phoff)) return false;
  for (const ElfW(Phdr)& segment : segments) {
    if (!table_fits(segment.p_offset, 1, segment.p_filesz, file_size)) return false;
  }

  // Section headers: the loader does not need them, but a file cut short of them is not the file
  // that was built. Their count is in the first header's size when it does not fit e_shnum.
  if (header.e_shoff == 0) return true;
  if (header.e_shentsize != sizeof(ElfW(Shdr)) ||
      !table_fits(header.e_shoff, 1, sizeof(ElfW(Shdr)), file_size)) {
    return false;
  }
  uint64_t sections = header.e_shnum;
  if (sections == 0) {
    ElfW(Shdr) first{};
    if (!read_exactly(fd, &first, sizeof first, header.e_shoff)) return false;
    sections = first.sh_size;
  }
  return table_fits(header.e_shoff, sections, sizeof(ElfW(Shdr)), file_size);
}

}  // namespace

bool library_image_is_whole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = image_is_whole(fd);
  close(fd);
  return whole;
}

}  // namespace pellora::platform::speech
