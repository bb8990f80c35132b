/*
 * Checks fnv1a64 against known values, and checks the exact bytes of write_transport_receipt,
 * including zero padding of a small hash.
 */
#include "core/apple_speech_worker/transport_receipt.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::apple_speech_worker {
namespace {

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string receipt(uint64_t count, std::span<const uint8_t> sample_bytes) {
  auto out = write_transport_receipt(count, sample_bytes);
  return std::string(out.begin(), out.end());
}

TEST(Fnv1a64, PublishedVectors) {
  // Empty input never enters the loop, so the result is the offset basis itself.
  EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64(bytes("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64(bytes("foobar")), 0x85944171f73967e8ULL);
}

TEST(TransportReceipt, ExactBytes) {
  const uint8_t zero_sample[4] = {0, 0, 0, 0};
  // One sample of four zero bytes with a count of 1 gives the same receipt the processor test
  // expects.
  EXPECT_EQ(receipt(1, zero_sample),
            R"({"kind":"transport-acceptance","schemaVersion":1,"sampleCount":1,"checksum":"4d25767f9dce13f5",)"
            R"("runtimeSupported":false})");
  // 0x3f8010ca: a hash below 2^52 keeps its three leading zero digits.
  const uint8_t small_hash_sample[4] = {0xca, 0x10, 0x80, 0x3f};
  // A seven-digit count, written without separators or padding.
  EXPECT_EQ(receipt(9'600'000, small_hash_sample),
            R"({"kind":"transport-acceptance","schemaVersion":1,"sampleCount":9600000,"checksum":"000c9a135726abde",)"
            R"("runtimeSupported":false})");
}

}  // namespace
}  // namespace pellora::apple_speech_worker
