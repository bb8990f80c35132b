// The transcription result the bridge answers with. The worker reads it once only to make sure
// the bridge's bytes have this form before passing them on unchanged; the values are not used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace pellora::apple_speech_worker {

// Declared order is the writing order and the order of the JSON array form.
struct AppleSpeechTranscriptSegment {
  uint64_t start_ms = 0;
  uint64_t duration_ms = 0;
  std::string text;
};

struct AppleSpeechTranscriptionResult {
  std::string kind;
  uint32_t schema_version = 0;
  std::string module_id;
  std::string locale;
  bool ensure_assets = false;
  std::string os_version;
  bool runtime_supported = false;
  std::string asset_status_before;
  std::string asset_status_after;
  uint64_t total_elapsed_ms = 0;
  std::optional<uint64_t> first_result_elapsed_ms;  // absent or null: none
  std::string transcript;
  uint64_t word_count = 0;
  std::vector<AppleSpeechTranscriptSegment> segments;
  std::vector<std::string> notes;
  std::optional<std::string> error;  // absent or null: none
};

// Each reads exactly one JSON value with only whitespace around it, as an object (unknown keys
// skipped, duplicates and missing required keys refused) or as an array of all values in
// declaration order. The message of a failure is for diagnostics only.
Result<AppleSpeechTranscriptionResult> read_apple_speech_transcription_result(std::span<const uint8_t> json);
Result<AppleSpeechTranscriptSegment> read_apple_speech_transcript_segment(std::span<const uint8_t> json);

}  // namespace pellora::apple_speech_worker
