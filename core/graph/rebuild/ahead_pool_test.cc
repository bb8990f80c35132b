#include "core/graph/rebuild/ahead_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace pellora::graph {
namespace {

// Every published index runs exactly once, each result is complete when its wait returns, and the
// workers never start an item more than `items` past the consumer.
TEST(AheadPool, RunsEveryItemOnceWithinTheLimits) {
  for (const auto& [workers, items] : {std::pair<unsigned, size_t>{0, 4}, {1, 2}, {3, 6}, {3, 8}, {7, 16}}) {
    SCOPED_TRACE(testing::Message() << workers << " workers, " << items << " items ahead");
    constexpr size_t COUNT = 300;
    std::vector<int> results(COUNT, 0);
    std::atomic<size_t> taken{0};  // the index the consumer waits for
    std::atomic<size_t> worst_items{0};
    std::vector<unsigned> slots(COUNT, 99);
    AheadPool pool(workers, AheadLimits{items, UINT64_MAX}, [&](size_t i, unsigned slot) {
      const size_t front = taken.load();
      if (i > front) {
        size_t worst = worst_items.load();
        while (i - front > worst && !worst_items.compare_exchange_weak(worst, i - front)) {
        }
      }
      slots[i] = slot;
      results[i] += static_cast<int>(i) + 1;
    });
    EXPECT_LE(pool.workers(), workers);
    for (size_t i = 0; i < COUNT; ++i) pool.publish();
    for (size_t i = 0; i < COUNT; ++i) {
      taken.store(i);
      pool.wait(i);
      ASSERT_EQ(results[i], static_cast<int>(i) + 1);
      ASSERT_LE(slots[i], pool.workers());
      if (pool.workers() == 0) {
        ASSERT_EQ(slots[i], 0u);
      }
    }
    EXPECT_LT(worst_items.load(), items);
  }
}

// What the results ahead of the consumer hold stays within the memory limit, measured from what the
// tasks allocate: most items keep 256 KiB, a few 12 MiB built a piece at a time. The item at the
// consumer may take what it needs; each item's measure is at least what it keeps.
TEST(AheadPool, ResultsAheadStayWithinTheirMemory) {
  constexpr size_t COUNT = 120;
  constexpr uint64_t LIMIT = uint64_t{6} << 20;
  auto kept_by = [](size_t i) -> size_t { return i % 40 == 7 ? 48 : 1; };  // pieces of 256 KiB
  std::vector<std::vector<std::vector<char>>> results(COUNT);
  std::vector<std::atomic<int64_t>> live(COUNT);
  int64_t worst_ahead = 0;
  AheadPool pool(3, AheadLimits{COUNT, LIMIT}, [&](size_t i, unsigned) {
    for (size_t piece = 0; piece < kept_by(i); ++piece) {
      results[i].emplace_back(size_t{256} << 10, 'x');
      live[i].fetch_add(256 << 10);
    }
  });
  for (size_t i = 0; i < COUNT; ++i) pool.publish();
  for (size_t i = 0; i < COUNT; ++i) {
    pool.wait(i);
    // Sampled each time the consumer takes a result, while the workers run on.
    int64_t ahead = 0;
    for (size_t k = i + 1; k < COUNT; ++k) ahead += live[k].load();
    worst_ahead = std::max(worst_ahead, ahead);
    ASSERT_EQ(results[i].size(), kept_by(i));
    EXPECT_GE(pool.held(i), static_cast<int64_t>(kept_by(i) * (256 << 10))) << i;
    results[i].clear();
    results[i].shrink_to_fit();
    live[i].store(0);
  }
  EXPECT_LE(static_cast<uint64_t>(worst_ahead), LIMIT);
}

// A task that throws on the consumer leaves wait() as it would leave the pass without threads. One
// that throws on a worker (std::bad_alloc here) stops the pool: the consumer's next wait() throws,
// so do all after it, the consumer runs nothing more, and the pool still goes away without a hang.
TEST(AheadPool, FailingTasksReachTheConsumer) {
  for (unsigned workers : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(workers);
    std::atomic<bool> failed{false};
    std::atomic<int> consumer_runs_after_failure{0};
    size_t first_throw = SIZE_MAX;
    unsigned started = 0;
    {
      AheadPool pool(workers, AheadLimits{8, UINT64_MAX}, [&](size_t i, unsigned slot) {
        if (slot == 0 && failed.load()) consumer_runs_after_failure.fetch_add(1);
        if (slot != 0 || i == 40) {
          failed.store(true);
          throw std::bad_alloc();
        }
      });
      started = pool.workers();
      for (size_t i = 0; i < 64; ++i) pool.publish();
      for (size_t i = 0; i < 64 && first_throw == SIZE_MAX; ++i) {
        try {
          pool.wait(i);
        } catch (const std::bad_alloc&) {
          first_throw = i;
        }
      }
      // A worker's failure stays: the next item is not taken either.
      if (first_throw < 40) {
        EXPECT_THROW(pool.wait(first_throw + 1), std::bad_alloc);
      }
    }
    if (started == 0) {
      EXPECT_EQ(first_throw, 40u);
    } else {
      EXPECT_LE(first_throw, 40u);
    }
    EXPECT_EQ(consumer_runs_after_failure.load(), 0);
  }
}

// Items published while the consumer already waits for earlier ones are run too, and after stop()
// the items no worker started are run by the consumer when it waits for them.
TEST(AheadPool, PublishingAlongsideAndAfterStop) {
  std::vector<std::atomic<int>> runs(64);
  AheadPool pool(2, AheadLimits{SIZE_MAX, UINT64_MAX}, [&](size_t i, unsigned) { runs[i].fetch_add(1); });
  for (size_t i = 0; i < 32; ++i) pool.publish();
  for (size_t i = 0; i < 16; ++i) pool.wait(i);
  for (size_t i = 32; i < 48; ++i) pool.publish();
  pool.stop();
  for (size_t i = 48; i < 64; ++i) pool.publish();
  for (size_t i = 16; i < 64; ++i) pool.wait(i);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

// A pool destroyed with items still waiting returns without running them; no thread outlives it.
TEST(AheadPool, DestroyedEarlyRunsNoMoreItems) {
  std::atomic<int> runs{0};
  {
    AheadPool pool(3, AheadLimits{2, UINT64_MAX}, [&](size_t, unsigned) { runs.fetch_add(1); });
    for (int i = 0; i < 1000; ++i) pool.publish();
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
}  // namespace pellora::graph
