#include "base/growing_bytes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

// Pages of [from, to) that hold memory, as the system reports them.
size_t resident_pages(const GrowingBytes& held, size_t from, size_t to) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((to - from + page - 1) / page);
  if (mincore(const_cast<uint8_t*>(held.data()) + from, to - from, in_core.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char flags : in_core) resident += flags & 1;
  return resident;
}

// What is let go takes no memory (not even once wiped) and reads as zeros; the rest is intact and
// may still grow. The front goes only in whole large pages, never past what is held.
TEST(GrowingBytes, LetGoGivesBackTheFrontInLargePages) {
  const size_t large = size_t{2} << 20;
  GrowingBytes held(size_t{32} << 20);
  const std::vector<uint8_t> first = pattern(size_t{9} << 20, 3);
  ASSERT_TRUE(held.append(first));
  held.let_go(large - 1 - (reinterpret_cast<uintptr_t>(held.data()) % large), false);
  EXPECT_EQ(held.let_go_bytes(), 0u);
  held.let_go(size_t{7} << 20, false);
  const size_t gone = held.let_go_bytes();
  EXPECT_GT(gone, size_t{5} << 20);
  EXPECT_LE(gone, size_t{7} << 20);
  EXPECT_EQ((reinterpret_cast<uintptr_t>(held.data()) + gone) % large, 0u);
  held.let_go(size_t{1} << 20, false);  // behind what is gone: nothing
  EXPECT_EQ(held.let_go_bytes(), gone);
  EXPECT_EQ(resident_pages(held, 0, gone), 0u);
  EXPECT_TRUE(std::equal(first.begin() + static_cast<ptrdiff_t>(gone), first.end(), held.data() + gone));
  const std::vector<uint8_t> second = pattern(size_t{6} << 20, 4);
  ASSERT_TRUE(held.append(second));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), held.data() + first.size()));
  held.wipe();
  EXPECT_EQ(resident_pages(held, 0, gone), 0u);
  EXPECT_EQ(held.data()[held.size() - 1], 0);
  EXPECT_TRUE(std::all_of(held.data(), held.data() + gone, [](uint8_t b) { return b == 0; }));
  held.let_go(SIZE_MAX, true);
  EXPECT_LE(held.let_go_bytes(), held.size());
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
