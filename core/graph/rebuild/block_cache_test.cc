#include "core/graph/rebuild/block_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace pellora::graph {
namespace {

#if defined(PELLORA_SANITIZED)
#define SKIP_WITHOUT_CACHE() GTEST_SKIP() << "sanitizer builds keep no blocks"
#else
#define SKIP_WITHOUT_CACHE() (void)0
#endif

// Frees `count` blocks of `size` bytes through the cache on this thread and returns them.
std::vector<void*> kept_blocks(size_t size, size_t count) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) blocks.push_back(std::malloc(size));
  for (void* block : blocks) {
    if (!keep_freed_block(block, malloc_usable_size(block))) std::free(block);
  }
  return blocks;
}

TEST(BlockCache, EveryBlockHandedOutHoldsTheSizeAskedFor) {
  SKIP_WITHOUT_CACHE();
  // Kept blocks of every small size, then each size asked for once from what is kept.
  for (size_t size = 0; size <= 1100; ++size) (void)kept_blocks(size, 3);
  for (size_t size = 0; size <= 1100; ++size) {
    void* block = take_cached_block(size);
    if (block == nullptr) continue;  // beyond the kept sizes
    EXPECT_GE(malloc_usable_size(block), size) << size;
    std::free(block);
  }
  // Sizes whose chunk size would wrap around.
  for (size_t size : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 22, SIZE_MAX - 23}) EXPECT_EQ(take_cached_block(size), nullptr);
}

TEST(BlockCache, BlocksFreedOnOneThreadServeAnother) {
  SKIP_WITHOUT_CACHE();
  // A thread that only frees (as the one that frees written notes) passes runs of blocks on.
  std::vector<void*> freed;
  std::thread([&] { freed = kept_blocks(200, 300); }).join();
  std::vector<void*> taken;
  std::thread([&] {
    for (int i = 0; i < 64; ++i) taken.push_back(take_cached_block(200));
  }).join();
  std::sort(freed.begin(), freed.end());
  for (void* block : taken) {
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::binary_search(freed.begin(), freed.end(), block));
    std::free(block);
  }
}

TEST(BlockCache, AThreadThatEndsGivesItsBlocksBack) {
  SKIP_WITHOUT_CACHE();
  // Fewer blocks than a thread passes on: they stay with the thread until it ends.
  const size_t before = mallinfo2().uordblks;
  std::thread([] { (void)kept_blocks(1000, 100); }).join();
  EXPECT_LT(mallinfo2().uordblks, before + 100 * 1000 / 2);
}

}  // namespace
}  // namespace pellora::graph
