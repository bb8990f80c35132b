#include "base/growing_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pellora {
namespace {

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Pieces that outgrow the first mapping several times over are all there, in order, afterwards.
TEST(GrowingBytes, KeepsEveryPieceAcrossGrowth) {
  GrowingBytes held(size_t{16} << 20);
  std::vector<uint8_t> expected;
  for (uint8_t i = 0; expected.size() < (size_t{5} << 20); ++i) {
    const std::vector<uint8_t> piece = pattern(61'440 + i, i);
    ASSERT_TRUE(held.append(piece));
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(held.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), held.bytes().begin()));
  GrowingBytes moved = std::move(held);
  EXPECT_EQ(held.size(), 0u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), moved.bytes().begin()));
}

// The limit is exact, whether bytes are appended or read into the room.
TEST(GrowingBytes, HoldsNoMoreThanItsLimit) {
  GrowingBytes appended(100);
  EXPECT_TRUE(appended.append(pattern(60, 1)));
  EXPECT_FALSE(appended.append(pattern(41, 2)));
  EXPECT_EQ(appended.size(), 60u);
  EXPECT_TRUE(appended.append(pattern(40, 3)));
  EXPECT_FALSE(appended.append(pattern(1, 4)));
  EXPECT_EQ(appended.size(), 100u);

  GrowingBytes read(100);
  std::span<uint8_t> room = read.room(1 << 16);
  ASSERT_EQ(room.size(), 100u);
  room[99] = 9;
  read.commit(100);
  EXPECT_TRUE(read.room(1).empty());
  EXPECT_EQ(read.bytes()[99], 9);
}

TEST(GrowingBytes, WipeLeavesEveryMappedByteZero) {
  GrowingBytes held(size_t{8} << 20);
  ASSERT_TRUE(held.append(pattern(3'000'001, 5)));
  held.wipe();
  for (size_t i = 0; i < held.capacity(); ++i) ASSERT_EQ(held.data()[i], 0) << i;
  held.release();
  EXPECT_EQ(held.capacity(), 0u);
}

}  // namespace
}  // namespace pellora
