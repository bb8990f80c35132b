/*
 * Compares the one-shot digests of "abc" and of empty input with fixed expected hex, and checks
 * that feeding "abc" in pieces gives the same digest as feeding it whole.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/hex.h"

namespace pellora {
namespace {

TEST(Sha256Test, KnownDigestAndIncrementalAgree) {
  const std::string abc = "abc";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(to_lower_hex(sha256_or_throw(bytes)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // One byte, then an empty span, then the other two, so the result relies on the context carrying
  // state across updates.
  h.update(bytes.first(1));
  h.update(std::span<const uint8_t>());  // an empty span without storage adds nothing
  h.update(bytes.subspan(1));
  EXPECT_EQ(h.finish(), sha256(bytes));
  EXPECT_EQ(to_lower_hex(sha256_or_throw(std::span<const uint8_t>())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace pellora
