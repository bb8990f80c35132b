// What the speech bridge's C entry accepts of a request. The speech worker's request frame applies
// the same bounds first, so a request the worker admitted is refused here only through a bug.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellora::speech_bridge {

// 600 seconds at 16 kHz; the smallest count is 1.
inline constexpr int64_t MAX_SAMPLE_COUNT = 9'600'000;

// The locale identifier in UTF-8 bytes; the smallest is 1.
inline constexpr size_t MAX_LOCALE_BYTES = 256;

// The rate the bridge assumes for the samples it is given.
inline constexpr uint32_t SPEECH_SAMPLE_RATE_HZ = 16'000;

}  // namespace pellora::speech_bridge
