/*
 * Implements the cursor's reads and the little-endian writers. Every fixed-width read delegates to
 * read_bytes, so the single length check there covers them all. The value is then assembled byte
 * by byte, so results do not depend on the host's byte order.
 */
#include "base/byte_cursor.h"

#include <bit>
#include <cstring>

namespace pellora {
namespace {

// Byte i goes into bits 8*i, so bytes 01 02 give 0x0201.
template <typename T>
T load_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

template <typename T>
void store_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<std::span<const uint8_t>> ByteCursor::read_bytes(size_t count) {
  // Comparing with remaining() instead of computing pos_ + count keeps a huge count from wrapping
  // around.
  if (count > remaining()) return std::nullopt;
  auto view = bytes_.subspan(pos_, count);
  pos_ += count;
  return view;
}

bool ByteCursor::skip(size_t count) { return read_bytes(count).has_value(); }

std::optional<uint8_t> ByteCursor::read_u8() {
  auto b = read_bytes(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<uint16_t> ByteCursor::read_u16_le() {
  auto b = read_bytes(2);
  if (!b) return std::nullopt;
  return load_le<uint16_t>(b->data());
}

std::optional<uint32_t> ByteCursor::read_u32_le() {
  auto b = read_bytes(4);
  if (!b) return std::nullopt;
  return load_le<uint32_t>(b->data());
}

std::optional<uint64_t> ByteCursor::read_u64_le() {
  auto b = read_bytes(8);
  if (!b) return std::nullopt;
  return load_le<uint64_t>(b->data());
}

// The four bytes are read as an integer and their bits reinterpreted unchanged, as append_f32_le
// writes them.
std::optional<float> ByteCursor::read_f32_le() {
  auto bits = read_u32_le();
  if (!bits) return std::nullopt;
  return std::bit_cast<float>(*bits);
}

void append_u16_le(std::vector<uint8_t>& out, uint16_t v) { store_le(out, v); }
void append_u32_le(std::vector<uint8_t>& out, uint32_t v) { store_le(out, v); }
void append_u64_le(std::vector<uint8_t>& out, uint64_t v) { store_le(out, v); }
void append_f32_le(std::vector<uint8_t>& out, float v) { store_le(out, std::bit_cast<uint32_t>(v)); }

}  // namespace pellora
