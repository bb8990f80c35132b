#include "base/random_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pellora {
namespace {

TEST(RandomBytesTest, FillsLargeRequestsWhole) {
  // More than getrandom hands out in one call (32 MiB), so the loop must resume short reads.
  std::vector<uint8_t> bytes(33u << 20, 0);
  ASSERT_TRUE(fill_random_bytes(bytes));
  size_t zeros = 0;
  for (size_t i = bytes.size() - 4096; i < bytes.size(); ++i) zeros += bytes[i] == 0;
  EXPECT_LT(zeros, 64u);  // the tail was written, not left as it was
}

}  // namespace
}  // namespace pellora
