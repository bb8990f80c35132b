/*
 * Unit tests for the base helpers: the byte cursor and its encoders, threads with a chosen stack
 * size, SHA-256, Result and Status, hex, UTF-8, calendar arithmetic and random bytes. Each test
 * feeds fixed inputs and checks them against known outputs or round trips, so a change to any
 * helper's edge cases shows up here.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_cursor.h"
#include "base/civil_date.h"
#include "base/hex.h"
#include "base/random_bytes.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/sized_thread.h"
#include "base/utf8.h"

namespace pellora {
namespace {

// Seven bytes: the u16 and the u32 take six, so the u64 finds only one left and fails. The cursor
// must still be at 6 before the last byte is read.
TEST(ByteCursorTest, ReadsLittleEndianAndRefusesShortReadsWithoutMoving) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteCursor c(bytes);
  EXPECT_EQ(c.read_u16_le(), 0x0201);
  EXPECT_EQ(c.read_u32_le(), 0x06050403u);
  EXPECT_EQ(c.read_u64_le(), std::nullopt);
  EXPECT_EQ(c.position(), 6u);
  EXPECT_EQ(c.read_u8(), 0x07);
  EXPECT_TRUE(c.at_end());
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

// Returns 0 when the attributes cannot be read. pthread_getattr_np is a GNU extension, so this
// helper needs glibc.
size_t own_stack_bytes() {
  pthread_attr_t attributes;
  size_t bytes = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
}

TEST(SizedThreadTest, ThreadsGetTheStackAskedForAndExceptionsReachTheWaiter) {
  // For both 256 KiB and 8 MiB, the check accepts a stack up to 1 MiB larger than asked but never
  // a smaller one.
  for (size_t asked : {size_t{256} << 10, size_t{8} << 20}) {
    size_t seen = 0;
    ASSERT_TRUE(run_on_thread(asked, [&] { seen = own_stack_bytes(); }));
    EXPECT_GE(seen, asked);
    EXPECT_LT(seen, asked + (size_t{1} << 20));
  }
  // An exception thrown on the new thread reaches the caller of run_on_thread.
  EXPECT_THROW(run_on_thread(1 << 20, [] { throw std::runtime_error("from the thread"); }), std::runtime_error);

  // A detached thread cannot be joined, so the loop below yields until the thread stores a nonzero
  // size.
  std::atomic<size_t> detached_seen{0};
  ASSERT_TRUE(start_detached_thread(size_t{256} << 10, [&] { detached_seen = own_stack_bytes(); }));
  while (detached_seen.load() == 0) std::this_thread::yield();
  EXPECT_GE(detached_seen.load(), size_t{256} << 10);

  size_t joined_seen = 0;
  SizedThread joinable;
  ASSERT_TRUE(joinable.start(size_t{512} << 10, [&] { joined_seen = own_stack_bytes(); }));
  // A SizedThread that has already started refuses a second start.
  EXPECT_FALSE(joinable.start(size_t{512} << 10, [] {}));
  joinable.join();
  EXPECT_GE(joined_seen, size_t{512} << 10);
  EXPECT_LT(joined_seen, (size_t{512} << 10) + (size_t{1} << 20));
}

// Splitting the input into one byte, an empty span and the rest must give the same digest as the
// one-shot call.
TEST(Sha256Test, KnownDigestAndIncrementalAgree) {
  const std::string abc = "abc";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(to_lower_hex(sha256(bytes)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(bytes.first(1));
  h.update(std::span<const uint8_t>());  // an empty span without storage adds nothing
  h.update(bytes.subspan(1));
  EXPECT_EQ(h.finish(), sha256(bytes));
  EXPECT_EQ(to_lower_hex(sha256(std::span<const uint8_t>())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// PELLORA_RETURN_IF_ERROR returns the failed Result's message from the enclosing function, so
// fails() reports inner and never reaches success.
TEST(ResultTest, HoldsValueOrMessage) {
  Result<std::string> ok(std::string("x"));
  Result<std::string> bad(make_error("boom"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "boom");
  auto fails = []() -> Status {
    PELLORA_RETURN_IF_ERROR(Result<int>(make_error("inner")));
    return Status::success();
  };
  EXPECT_EQ(fails().error(), "inner");
}

// The loop reads the strings through a Result that exists only as a temporary in the range
// expression.
TEST(ResultTest, DereferencedTemporaryOutlivesTheResult) {
  auto make = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"}); };
  std::string joined;
  for (const auto& s : *make()) joined += s;
  EXPECT_EQ(joined, "ab");
}

// Three bytes give six characters, and an empty input gives an empty string.
TEST(HexTest, TwoLowerCaseDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_lower_hex(bytes), "00abff");
  EXPECT_EQ(to_lower_hex({}), "");
}

// Good sequences of one to four bytes round-trip through append_utf8. Each bad start yields -1
// with length 1, so a decoder steps over one byte at a time.
TEST(Utf8Test, DecodesWellFormedCharactersAndStepsOverEachBadByte) {
  struct Case {
    std::string_view text;
    int32_t code_point;
    size_t length;
  };
  const Case cases[] = {
      {"A", 0x41, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc1\xbf", -1, 1},          // overlong
      {"\xe0\x9f\xbf", -1, 1},      // overlong
      {"\xed\xa0\x80", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xe2\x82", -1, 1},          // cut short
      {"\x80", -1, 1},              // stray continuation
      {"\xf8\x88\x80\x80", -1, 1},  // no such lead byte
  };
  for (const Case& c : cases) {
    const Utf8Char d = decode_utf8_char(c.text, 0);
    EXPECT_EQ(d.code_point, c.code_point) << c.text;
    EXPECT_EQ(d.length, c.length) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.code_point >= 0) << c.text;
    if (c.code_point >= 0) {
      std::string encoded;
      append_utf8(encoded, static_cast<char32_t>(c.code_point));
      EXPECT_EQ(encoded, c.text);
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("ok \xe2\x82\xac then \xff"));
}

// 0-03-01 is -719468 because days_from_civil counts from 1 March of year 0, where every other term
// is 0. -1-12-31 lands in the era before, which takes the negative branch.
TEST(CivilDateTest, DayCountsRoundTripAcrossEraAndLeapBoundaries) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},   {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},   {0, 3, 1, -719468},   {-1, 12, 31, -719529}, {2026, 12, 14, 20801},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2026, 12), 31u);
  // Rounding is toward negative infinity: -1 / 86400 gives -1, where C++ division gives 0.
  EXPECT_EQ(floor_div(-1, 86400), -1);
  EXPECT_EQ(floor_div(86400, 86400), 1);
  EXPECT_EQ(floor_div(-86400, 86400), -1);
}

TEST(RandomBytesTest, FillsLargeRequestsWhole) {
  // More than getrandom hands out in one call (32 MiB), so the loop must resume short reads.
  std::vector<uint8_t> bytes(33u << 20, 0);
  ASSERT_TRUE(fill_random_bytes(bytes));
  size_t zeros = 0;
  // Random bytes leave about 16 zeros (4096 / 256) in the last 4096. A bound of 64 allows for
  // chance, while an untouched tail of 4096 zeros fails.
  for (size_t i = bytes.size() - 4096; i < bytes.size(); ++i) zeros += bytes[i] == 0;
  EXPECT_LT(zeros, 64u);  // the tail was written, not left as it was
}

}  // namespace
}  // namespace pellora
