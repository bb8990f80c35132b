/*
 * Tests ByteCursor's little-endian reads, its refusal of a read longer than what is left without
 * moving, and a round trip through the append encoders.
 */
#include "base/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace pellora {
namespace {

TEST(ByteCursorTest, ReadsLittleEndianAndRefusesShortReadsWithoutMoving) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteCursor c(bytes);
  EXPECT_EQ(c.read_u16_le(), 0x0201);
  EXPECT_EQ(c.read_u32_le(), 0x06050403u);
  EXPECT_EQ(c.read_u64_le(), std::nullopt);
  EXPECT_EQ(c.position(), 6u);
  EXPECT_EQ(c.read_u8(), 0x07);
  EXPECT_TRUE(c.at_end());
  EXPECT_FALSE(c.read_bytes(1).has_value());
  // A zero-length read at the end still succeeds, giving an empty view.
  EXPECT_TRUE(c.read_bytes(0).has_value());
}

TEST(ByteCursorTest, EncodersRoundTrip) {
  std::vector<uint8_t> out;
  append_u64_le(out, 0x1122334455667788ull);
  append_f32_le(out, -1.5f);
  ByteCursor c(out);
  EXPECT_EQ(c.read_u64_le(), 0x1122334455667788ull);
  EXPECT_EQ(c.read_f32_le(), -1.5f);
}

}  // namespace
}  // namespace pellora
