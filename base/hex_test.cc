/*
 * Checks digit order and case on edge bytes, and that no bytes give empty text.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pellora {
namespace {

TEST(HexTest, TwoLowerCaseDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_lower_hex(bytes), "00abff");
  EXPECT_EQ(to_lower_hex({}), "");
}

}  // namespace
}  // namespace pellora
