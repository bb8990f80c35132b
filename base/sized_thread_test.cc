/*
 * Checks that every way of starting a thread gives it at least the requested stack, that an
 * exception from run_on_thread reaches the caller, and that a SizedThread refuses a second start
 * before it is joined.
 */
#include "base/sized_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace pellora {
namespace {

// Reads the calling thread's actual stack size through the glibc extension pthread_getattr_np; 0
// when that call fails.
size_t own_stack_bytes() {
  pthread_attr_t attributes;
  size_t bytes = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
}

TEST(SizedThreadTest, ThreadsGetTheStackAskedForAndExceptionsReachTheWaiter) {
  // 256 KiB and 8 MiB; the size the thread reports may be up to 1 MiB above the request.
  for (size_t asked : {size_t{256} << 10, size_t{8} << 20}) {
    size_t seen = 0;
    ASSERT_TRUE(run_on_thread(asked, [&] { seen = own_stack_bytes(); }));
    EXPECT_GE(seen, asked);
    EXPECT_LT(seen, asked + (size_t{1} << 20));
  }
  EXPECT_THROW(run_on_thread(1 << 20, [] { throw std::runtime_error("from the thread"); }), std::runtime_error);

  std::atomic<size_t> detached_seen{0};
  ASSERT_TRUE(start_detached_thread(size_t{256} << 10, [&] { detached_seen = own_stack_bytes(); }));
  while (detached_seen.load() == 0) std::this_thread::yield();
  EXPECT_GE(detached_seen.load(), size_t{256} << 10);

  size_t joined_seen = 0;
  SizedThread joinable;
  ASSERT_TRUE(joinable.start(size_t{512} << 10, [&] { joined_seen = own_stack_bytes(); }));
  EXPECT_FALSE(joinable.start(size_t{512} << 10, [] {}));
  joinable.join();
  EXPECT_GE(joined_seen, size_t{512} << 10);
  EXPECT_LT(joined_seen, (size_t{512} << 10) + (size_t{1} << 20));
}

}  // namespace
}  // namespace pellora
