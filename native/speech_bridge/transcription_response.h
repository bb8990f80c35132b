// The bridge's answer record and its JSON form: the transcription result that the speech worker
// checks and passes on to the desktop application byte for byte. The worker reads it back into this
// same record (core/apple_speech_worker/transcription_result.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pellora::speech_bridge {

// One recognised span; the text is trimmed and never empty.
struct BridgeTranscriptSegment {
  uint64_t start_ms = 0;
  uint64_t duration_ms = 0;
  std::string text;
};

// Fields in writing order, which is also the order of the JSON array form the worker reads.
struct BridgeTranscriptionResponse {
  std::string kind = "transcription";
  uint32_t schema_version = 1;
  std::string module_id;
  std::string locale;
  bool ensure_assets = false;
  std::string os_version;
  bool runtime_supported = false;
  std::string asset_status_before;
  std::string asset_status_after;
  uint64_t total_elapsed_ms = 0;
  std::optional<uint64_t> first_result_elapsed_ms;  // left out of the JSON when absent
  std::string transcript;
  uint64_t word_count = 0;
  std::vector<BridgeTranscriptSegment> segments;
  std::vector<std::string> notes;
  std::optional<std::string> error;  // left out of the JSON when absent
};

// "dictation-transcriber" for the mode text "dictation", "speech-transcriber" for any other.
std::string_view module_id_for_mode(std::string_view mode);

// The compact JSON object, keys in field order, segments as {"startMs","durationMs","text"}. Fails
// when a text is not valid UTF-8 (no reader would take such an answer).
Result<std::string> encode_transcription_response(const BridgeTranscriptionResponse& response);

// The answer for a run that failed, whatever it had learned before: "runtimeSupported" false, both
// asset statuses "unknown", no timings, no transcript, and `error_text` as "error".
BridgeTranscriptionResponse make_failure_response(std::string_view mode, std::string_view locale, bool ensure_assets,
                                                  std::string error_text);

// The running system's name and release, read at each call.
std::string operating_system_version_text();

}  // namespace pellora::speech_bridge
