// Layout and budgets of the speech worker's request frame and of its answer.
//
// A request is one frame and nothing else:
//   magic (8 bytes) | metadata length L (u32 LE) | metadata JSON (L bytes) | samples (4 x sampleCount bytes)
// Samples are IEEE-754 32-bit floats, little-endian, mono, 16 kHz, every one finite.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pellora::apple_speech_worker {

// "PASPCM1" followed by a zero byte.
inline constexpr std::array<uint8_t, 8> SPEECH_REQUEST_MAGIC = {'P', 'A', 'S', 'P', 'C', 'M', '1', 0};

// Magic plus the metadata length field.
inline constexpr size_t SPEECH_REQUEST_HEADER_BYTES = 12;

inline constexpr uint32_t MAX_METADATA_BYTES = 4096;

inline constexpr uint32_t SPEECH_SCHEMA_VERSION = 1;
inline constexpr uint32_t SPEECH_SAMPLE_RATE_HZ = 16000;

// 600 seconds at 16 kHz.
inline constexpr uint64_t MAX_SAMPLE_COUNT = 9'600'000;

inline constexpr size_t SPEECH_SAMPLE_BYTES = 4;

// The largest frame is exactly the shell's request cap for this worker, so a request the shell
// admitted can never be too long for the frame, only malformed.
inline constexpr size_t MAX_SPEECH_REQUEST_BYTES =
    SPEECH_REQUEST_HEADER_BYTES + MAX_METADATA_BYTES + SPEECH_SAMPLE_BYTES * MAX_SAMPLE_COUNT;
static_assert(MAX_SPEECH_REQUEST_BYTES == 38'404'108);

// The largest transcription answer the worker passes on from the bridge.
inline constexpr size_t MAX_BRIDGE_RESPONSE_BYTES = 0x400000;

}  // namespace pellora::apple_speech_worker
