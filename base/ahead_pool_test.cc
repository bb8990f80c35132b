#include "base/ahead_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pellora {
namespace {

// Every published index runs exactly once, each result is complete when its wait returns, and the
// workers never start an item beyond the limits: `items` past the consumer, `weight` in the weights
// of the items started and not yet taken (the item at the consumer may always start).
TEST(AheadPool, RunsEveryItemOnceWithinTheLimits) {
  struct Case {
    unsigned workers;
    AheadLimits limits;
    uint64_t weight;  // of every item
  };
  for (const Case& c : {Case{0, {4, 100}, 1}, Case{1, {2, 100}, 1}, Case{3, {6, 100}, 1}, Case{3, {8, 25}, 10},
                        Case{7, {16, 5}, 10}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, limits " << c.limits.items << "/" << c.limits.weight);
    constexpr size_t COUNT = 300;
    std::vector<int> results(COUNT, 0);
    std::atomic<size_t> taken{0};  // the index the consumer waits for
    std::mutex mutex;
    std::vector<size_t> started;  // indices started and not yet taken
    size_t worst_items = 0;
    uint64_t worst_weight = 0;
    std::vector<unsigned> slots(COUNT, 99);
    AheadPool pool(c.workers, c.limits, [&](size_t i, unsigned slot) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        const size_t front = taken.load();
        std::erase_if(started, [&](size_t s) { return s < front; });
        started.push_back(i);
        if (i > front) {
          worst_items = std::max(worst_items, i - front);
          worst_weight = std::max<uint64_t>(worst_weight, started.size() * c.weight);
        }
      }
      slots[i] = slot;
      results[i] += static_cast<int>(i) + 1;
    });
    EXPECT_LE(pool.workers(), c.workers);
    for (size_t i = 0; i < COUNT; ++i) pool.publish(c.weight);
    for (size_t i = 0; i < COUNT; ++i) {
      taken.store(i);
      pool.wait(i);
      ASSERT_EQ(results[i], static_cast<int>(i) + 1);
      ASSERT_LE(slots[i], pool.workers());
      if (pool.workers() == 0) {
        ASSERT_EQ(slots[i], 0u);
      }
    }
    EXPECT_LT(worst_items, c.limits.items);
    EXPECT_LE(worst_weight, std::max<uint64_t>(c.limits.weight, c.weight));
  }
}

// Items published while the consumer already waits for earlier ones are run too, and after stop()
// the items no worker started are run by the consumer when it waits for them.
TEST(AheadPool, PublishingAlongsideAndAfterStop) {
  std::vector<std::atomic<int>> runs(64);
  AheadPool pool(2, AheadLimits{SIZE_MAX, UINT64_MAX}, [&](size_t i, unsigned) { runs[i].fetch_add(1); });
  for (size_t i = 0; i < 32; ++i) pool.publish(1);
  for (size_t i = 0; i < 16; ++i) pool.wait(i);
  for (size_t i = 32; i < 48; ++i) pool.publish(1);
  pool.stop();
  for (size_t i = 48; i < 64; ++i) pool.publish(1);
  for (size_t i = 16; i < 64; ++i) pool.wait(i);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

// A pool destroyed with items still waiting returns without running them; no thread outlives it.
TEST(AheadPool, DestroyedEarlyRunsNoMoreItems) {
  std::atomic<int> runs{0};
  {
    AheadPool pool(3, AheadLimits{2, UINT64_MAX}, [&](size_t, unsigned) { runs.fetch_add(1); });
    for (int i = 0; i < 1000; ++i) pool.publish(1);
    pool.wait(0);
  }
  const int after = runs.load();
  EXPECT_GE(after, 1);
  EXPECT_LE(after, 2);  // the waited item and the one more the limits let the workers start
}

TEST(AheadPool, UsableCoresAndDefaultWorkers) {
  EXPECT_GE(usable_cores(), 1u);
  EXPECT_EQ(default_ahead_workers(),
            std::min(usable_cores(), AHEAD_POOL_MAX_THREADS) - 1);
}

}  // namespace
}  // namespace pellora
