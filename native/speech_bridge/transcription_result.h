// Reader of the transcription result the bridge answers with (the record and its writer are the
// bridge's, native/speech_bridge/transcription_response.h). The worker reads it once only to make
// sure the bridge's bytes have this form before passing them on unchanged; the values are not used.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "native/speech_bridge/transcription_response.h"

namespace pellora::apple_speech_worker {

// Each reads exactly one JSON value with only whitespace around it, as an object (unknown keys
// skipped, duplicates and missing required keys refused) or as an array of all values in
// declaration order. The message of a failure is for diagnostics only.
Result<speech_bridge::BridgeTranscriptionResponse> read_apple_speech_transcription_result(
    std::span<const uint8_t> json);
Result<speech_bridge::BridgeTranscriptSegment> read_apple_speech_transcript_segment(std::span<const uint8_t> json);

}  // namespace pellora::apple_speech_worker
