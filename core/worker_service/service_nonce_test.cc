/*
 * Checks that a nonce cell takes exactly one value, refuses later writes and, under racing
 * threads, keeps one complete value.
 */
#include "core/worker_service/service_nonce.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pellora::worker_service {
namespace {

TEST(ServiceNonceCell, IsSetOnceAndNeverChanged) {
  ServiceNonceCell cell;
  EXPECT_FALSE(cell.get().has_value());
  ServiceNonce first{};
  first.fill(0xA5);
  ServiceNonce second{};
  second.fill(0x5A);
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(second));
  ASSERT_TRUE(cell.get().has_value());
  EXPECT_EQ(*cell.get(), first);
}

TEST(ServiceNonceCell, RacingWritersLeaveOneCompleteValue) {
  ServiceNonceCell cell;
  std::vector<std::thread> writers;
  std::atomic<int> winners{0};
  // Each of the eight threads fills its nonce with its own index byte (1 through 8), so a torn
  // write would show mixed bytes.
  for (uint8_t i = 1; i <= 8; ++i) {
    writers.emplace_back([&, i] {
      ServiceNonce nonce{};
      nonce.fill(i);
      if (cell.set(nonce)) winners.fetch_add(1);
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(winners.load(), 1);
  const ServiceNonce value = cell.get().value();
  // Every byte matching the first shows that no two writers' bytes were mixed.
  for (uint8_t b : value) EXPECT_EQ(b, value[0]);
}

}  // namespace
}  // namespace pellora::worker_service
