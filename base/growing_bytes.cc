#include "base/growing_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/secure_zero.h"

namespace pellora {
namespace {

// The first mapping: small requests stay small in address space, and a large one grows by doubling,
// so it is remapped a handful of times (8 from here to 128 MiB), each time without a byte copied.
constexpr size_t FIRST_MAPPING_BYTES = size_t{1} << 20;
// x86-64's and arm64's (with 4 KiB pages) large page.
constexpr size_t LARGE_PAGE_BYTES = size_t{2} << 20;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up_to_page(size_t bytes) {
  const size_t page = page_size();
  return bytes > SIZE_MAX - (page - 1) ? SIZE_MAX : (bytes + page - 1) / page * page;
}

}  // namespace

GrowingBytes::GrowingBytes(GrowingBytes&& other) noexcept
    : limit_(other.limit_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      let_go_(std::exchange(other.let_go_, 0)) {}

GrowingBytes& GrowingBytes::operator=(GrowingBytes&& other) noexcept {
  if (this != &other) {
    release();
    limit_ = other.limit_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    let_go_ = std::exchange(other.let_go_, 0);
  }
  return *this;
}

bool GrowingBytes::reserve(size_t needed) {
  if (needed <= capacity_) return true;
  if (needed > limit_) return false;
  const size_t most = round_up_to_page(limit_);
  size_t wanted = std::max(capacity_ == 0 ? FIRST_MAPPING_BYTES : capacity_ > most / 2 ? most : capacity_ * 2,
                           round_up_to_page(needed));
  wanted = std::min(wanted, most);
  void* grown = capacity_ == 0 ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = wanted;
  // Large pages where the system offers them on request: a page fault then brings in 2 MiB at a
  // time instead of 4 KiB, and the first touches of a large request cost a fraction. Only advice;
  // refused (by a kernel without them, or a sandbox), the pages are the small ones.
  if (wanted >= LARGE_PAGE_BYTES) (void)madvise(data_, capacity_, MADV_HUGEPAGE);
  return true;
}

bool GrowingBytes::append(std::span<const uint8_t> bytes) {
  if (bytes.size() > limit_ - std::min(limit_, size_) || !reserve(size_ + bytes.size())) return false;
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

std::span<uint8_t> GrowingBytes::room(size_t want) {
  const size_t left = limit_ - std::min(limit_, size_);
  const size_t asked = std::min(want, left);
  if (asked == 0 || !reserve(size_ + asked)) return {};
  return {data_ + size_, std::min(capacity_, limit_) - size_};
}

void GrowingBytes::let_go(size_t end, bool zero_first) {
  if (data_ == nullptr) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data_);
  const uintptr_t boundary = (start + std::min(end, size_)) / LARGE_PAGE_BYTES * LARGE_PAGE_BYTES;
  if (boundary <= start + let_go_) return;
  const size_t until = boundary - start;
  if (zero_first) secure_zero(data_ + let_go_, until - let_go_);
  // Refused, the pages simply stay.
  if (madvise(data_ + let_go_, until - let_go_, MADV_DONTNEED) == 0) let_go_ = until;
}

void GrowingBytes::wipe() {
  if (data_ == nullptr) return;
  const size_t written = std::min(capacity_, round_up_to_page(size_));
  if (written > let_go_) secure_zero(data_ + let_go_, written - let_go_);
}

void GrowingBytes::release() {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  let_go_ = 0;
}

}  // namespace pellora
