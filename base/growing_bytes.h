// Bytes that arrive in pieces whose total is not known ahead (a request in chunks, a pipe), held in
// one anonymous mapping that grows by remapping its pages, never by copying them: each byte is
// written once and each page first touched once, however often the mapping grows. A vector that
// doubles instead copies everything it holds at each step and touches every page again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace pellora {

class GrowingBytes {
 public:
  // Never holds more than `limit` bytes.
  explicit GrowingBytes(size_t limit) : limit_(limit) {}
  ~GrowingBytes() { release(); }
  GrowingBytes(GrowingBytes&& other) noexcept;
  GrowingBytes& operator=(GrowingBytes&& other) noexcept;
  GrowingBytes(const GrowingBytes&) = delete;
  GrowingBytes& operator=(const GrowingBytes&) = delete;

  // Appends the bytes; false, with nothing changed, when they would pass the limit or the system
  // has no memory for them.
  bool append(std::span<const uint8_t> bytes);
  // At least `want` writable bytes right after the held ones (fewer only where the limit ends
  // them), for a reader to fill and then commit(); empty when the limit is reached or there is no
  // memory.
  std::span<uint8_t> room(size_t want);
  // Takes `count` bytes written into room() as held.
  void commit(size_t count) { size_ += count; }

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // The held bytes, for a writer that fills in what it left room for at their front.
  std::span<uint8_t> writable_bytes() { return {data_, size_}; }
  size_t size() const { return size_; }
  // What the mapping spans; every byte past the held ones that was ever written lies in the held
  // bytes' last page, the rest never left the zero pages the system maps.
  size_t capacity() const { return capacity_; }
  const uint8_t* data() const { return data_; }

  // Gives the memory of the held bytes before `end` back to the system, in whole large pages (2 MiB
  // of address, so that the system frees them whole), for a reader that has finished with the front
  // of what it holds: those bytes read as zeros afterwards and take no memory; the rest stay as they
  // are and may still grow. With `zero_first` they are overwritten with zeros before their memory
  // goes, as wipe() would.
  void let_go(size_t end, bool zero_first);
  // The bytes at the front whose memory was given back.
  size_t let_go_bytes() const { return let_go_; }

  // Overwrites every byte that was ever written (the held ones and the rest of their last page)
  // with zeros, so that what the mapping held is gone before its memory is. What let_go gave back
  // is not touched again.
  void wipe();
  // Unmaps; empty afterwards.
  void release();

 private:
  bool reserve(size_t needed);

  size_t limit_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t let_go_ = 0;
};

// Hands back the memory of the first `end` bytes of a request its reader has finished with (as
// GrowingBytes::let_go does); reading them afterwards gives zeros. Empty where the bytes are not
// the reader's to give back.
using LetGoOfPrefix = std::function<void(size_t end)>;

}  // namespace pellora
