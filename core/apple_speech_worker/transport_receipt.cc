/*
 * Builds the echo receipt. It hashes the sample bytes with 64-bit FNV-1a, formats the hash as 16
 * hex digits and the count as decimal, and joins them into fixed JSON text.
 */
#include "core/apple_speech_worker/transport_receipt.h"

#include <charconv>
#include <string_view>

namespace pellora::apple_speech_worker {
namespace {

constexpr uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t state = FNV_OFFSET_BASIS;
  for (uint8_t b : bytes) {
    state ^= b;
    state *= FNV_PRIME;  // unsigned: wraps modulo 2^64 as the hash requires
  }
  return state;
}

std::vector<uint8_t> write_transport_receipt(uint64_t sample_count, std::span<const uint8_t> sample_bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  const uint64_t checksum = fnv1a64(sample_bytes);
  char hex[16];
  // At i=0 the shift takes bits 63..60 and at i=15 bits 3..0, so digits run most significant first
  // and leading zeros are kept.
  for (int i = 0; i < 16; ++i) hex[i] = HEX[(checksum >> (60 - 4 * i)) & 0xf];

  char count[20];
  auto [count_end, ec] = std::to_chars(count, count + sizeof count, sample_count);
  (void)ec;  // 20 digits hold every uint64_t

  std::vector<uint8_t> out;
  // The fixed text is 103 bytes and the checksum 16, so counts of up to 9 digits fit without the
  // vector growing.
  out.reserve(128);
  append(out, R"({"kind":"transport-acceptance","schemaVersion":1,"sampleCount":)");
  append(out, std::string_view(count, static_cast<size_t>(count_end - count)));
  append(out, R"(,"checksum":")");
  append(out, std::string_view(hex, sizeof hex));
  append(out, R"(","runtimeSupported":false})");
  return out;
}

}  // namespace pellora::apple_speech_worker
