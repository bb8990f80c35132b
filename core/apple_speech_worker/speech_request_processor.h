// The speech worker's request processor: the shell calls it once, at "finish", with the whole
// request.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace pellora::apple_speech_worker {

// Checks the request frame (speech_request_frame.h), then answers it: an echo request with the
// transport receipt (the bridge is not called), any other with the bridge's transcription result,
// copied byte for byte after it was checked to be a bounded, well-formed result. Keeps no reference
// to the request after it returns. Besides the frame's texts it fails with:
//   "Apple Speech mode was invalid" / "Apple Speech locale was invalid"   (a NUL inside the text)
//   "Apple Speech bridge returned an invalid bounded response"           (null, or not 1 to 4,194,304 bytes)
//   "Apple Speech bridge response was invalid"                           (not a transcription result)
// Calls the bridge at most once and always hands a non-null bridge answer back before returning.
Result<std::vector<uint8_t>> process_speech_request(std::span<const uint8_t> request);

}  // namespace pellora::apple_speech_worker
