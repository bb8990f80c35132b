// The echo answer: proves to the client that the audio arrived intact, without running recognition.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pellora::apple_speech_worker {

// FNV-1a with 64-bit state (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::span<const uint8_t> bytes);

// The compact receipt JSON, keys in this order:
//   {"kind":"transport-acceptance","schemaVersion":1,"sampleCount":N,"checksum":"<16 hex>","runtimeSupported":false}
// sample_bytes are the request's sample bytes exactly as they arrived; the checksum is their fnv1a64
// as 16 lower-case hexadecimal digits, zero-padded.
std::vector<uint8_t> write_transport_receipt(uint64_t sample_count, std::span<const uint8_t> sample_bytes);

}  // namespace pellora::apple_speech_worker
