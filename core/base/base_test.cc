/*
 * Unit tests for the base helpers: the little-endian byte cursor and its encoders, SHA-256 in one
 * call and in pieces, and the Result and Status error values with the early-return macro.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/byte_cursor.h"
#include "core/base/result.h"
#include "core/base/sha256.h"

namespace pellora {
namespace {

TEST(ByteCursorTest, ReadsLittleEndianAndRefusesShortReadsWithoutMoving) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteCursor c(bytes);
  // Bytes 01 02 are read least significant first, giving 0x0201; the next four give 0x06050403 and
  // leave the position at 6.
  EXPECT_EQ(c.read_u16_le(), 0x0201);
  EXPECT_EQ(c.read_u32_le(), 0x06050403u);
  // Only one byte is left, so the eight-byte read fails, and the position check below shows the
  // cursor did not move.
  EXPECT_EQ(c.read_u64_le(), std::nullopt);
  EXPECT_EQ(c.position(), 6u);
  EXPECT_EQ(c.read_u8(), 0x07);
  EXPECT_TRUE(c.at_end());
  // At the end a one-byte read fails, but a zero-byte read still succeeds.
  EXPECT_FALSE(c.read_bytes(1).has_value());
  EXPECT_TRUE(c.read_bytes(0).has_value());
}

TEST(ByteCursorTest, EncodersRoundTrip) {
  std::vector<uint8_t> out;
  append_u64_le(out, 0x1122334455667788ull);
  append_f32_le(out, -1.5f);
  ByteCursor c(out);
  EXPECT_EQ(c.read_u64_le(), 0x1122334455667788ull);
  EXPECT_EQ(c.read_f32_le(), -1.5f);
}

TEST(Sha256Test, KnownDigestAndIncrementalAgree) {
  const std::string abc = "abc";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(to_lower_hex(sha256(bytes)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(bytes.first(1));
  h.update(std::span<const uint8_t>());  // an empty span without storage adds nothing
  h.update(bytes.subspan(1));
  // Splitting the input over several updates, one of them empty, must give the same digest as the
  // one-shot call.
  EXPECT_EQ(h.finish(), sha256(bytes));
  EXPECT_EQ(to_lower_hex(sha256(std::span<const uint8_t>())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ResultTest, HoldsValueOrMessage) {
  Result<std::string> ok(std::string("x"));
  Result<std::string> bad(make_error("boom"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "boom");
  auto fails = []() -> Status {
    // The macro returns the inner Result's error from this Status-returning lambda, so success()
    // is never reached.
    PELLORA_RETURN_IF_ERROR(Result<int>(make_error("inner")));
    return Status::success();
  };
  EXPECT_EQ(fails().error(), "inner");
}

TEST(ResultTest, DereferencedTemporaryOutlivesTheResult) {
  auto make = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"}); };
  std::string joined;
  // On a temporary, `*make()` returns the vector by value, so the range-for walks a value that
  // lives for the whole loop.
  for (const auto& s : *make()) joined += s;
  EXPECT_EQ(joined, "ab");
}

}  // namespace
}  // namespace pellora
