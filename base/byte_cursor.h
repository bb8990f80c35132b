// One bounds-checked reader over a byte span. Every binary frame reader walks its input through a
// ByteCursor, so each fixed-width little-endian field and each length-prefixed slice is checked in
// one place instead of with pointer arithmetic per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pellora {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  // Each read consumes its bytes only when all of them are present; otherwise it returns
  // nullopt and leaves the cursor where it was.
  std::optional<uint8_t> read_u8();
  std::optional<uint16_t> read_u16_le();
  std::optional<uint32_t> read_u32_le();
  std::optional<uint64_t> read_u64_le();
  std::optional<float> read_f32_le();
  // A view of the next count bytes; it stays valid as long as the span the cursor reads.
  std::optional<std::span<const uint8_t>> read_bytes(size_t count);
  bool skip(size_t count);

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Little-endian encoding for the writers of the same formats (tools and tests).
void append_u16_le(std::vector<uint8_t>& out, uint16_t v);
void append_u32_le(std::vector<uint8_t>& out, uint32_t v);
void append_u64_le(std::vector<uint8_t>& out, uint64_t v);
void append_f32_le(std::vector<uint8_t>& out, float v);

}  // namespace pellora
