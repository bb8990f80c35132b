/*
 * Reads the bridge's JSON answer back into BridgeTranscriptionResponse so the worker can check its
 * shape. Both readers parse the bytes with parse_speech_json and refuse repeated keys. They then
 * hand the value to json::read_record with a table of key name, presence rule and target field.
 * The "segments" list is filled through the read overload for BridgeTranscriptSegment declared in
 * speech_bridge, and that overload checks each segment's own keys for repeats.
 */
#include "native/speech_bridge/transcription_result.h"

#include "native/speech_bridge/speech_json.h"
#include "json/record.h"

namespace pellora::speech_bridge {

// Found by the json module's container readers for the "segments" list, in the record's namespace.
Status read(const json::Value& value, BridgeTranscriptSegment* out) {
  using apple_speech_worker::reject_repeated_keys;
  // Each segment checks its own keys, so a segment holding "startMs" twice is refused even when
  // the outer keys are distinct.
  PELLORA_RETURN_IF_ERROR(reject_repeated_keys(value));
  using json::Presence;
  // Entry order matters: it fixes the positions of the array form, so [0,480,"hello"] reads as
  // start, duration, text.
  return json::read_record(value, "AppleSpeechTranscriptSegment",
                           {{"startMs", Presence::kRequired, json::into(&out->start_ms)},
                            {"durationMs", Presence::kRequired, json::into(&out->duration_ms)},
                            {"text", Presence::kRequired, json::into(&out->text)}});
}

}  // namespace pellora::speech_bridge

namespace pellora::apple_speech_worker {

using speech_bridge::BridgeTranscriptionResponse;
using speech_bridge::BridgeTranscriptSegment;

Result<BridgeTranscriptionResponse> read_apple_speech_transcription_result(std::span<const uint8_t> json) {
  auto value = parse_speech_json(json);
  // A parse failure is passed up unchanged, with nothing read.
  if (!value.ok()) return std::move(value).take_error();
  PELLORA_RETURN_IF_ERROR(reject_repeated_keys(*value));
  BridgeTranscriptionResponse r;
  using json::Presence;
  // The table follows the record's field order, which fixes the sixteen positions of the array
  // form. The two kOptional entries accept an absent key or null and leave the optional empty.
  // Every other entry is required and must have its exact JSON type.
  PELLORA_RETURN_IF_ERROR(json::read_record(
      *value, "AppleSpeechTranscriptionResult",
      {{"kind", Presence::kRequired, json::into(&r.kind)},
       {"schemaVersion", Presence::kRequired, json::into(&r.schema_version)},
       {"moduleId", Presence::kRequired, json::into(&r.module_id)},
       {"locale", Presence::kRequired, json::into(&r.locale)},
       {"ensureAssets", Presence::kRequired, json::into(&r.ensure_assets)},
       {"osVersion", Presence::kRequired, json::into(&r.os_version)},
       {"runtimeSupported", Presence::kRequired, json::into(&r.runtime_supported)},
       {"assetStatusBefore", Presence::kRequired, json::into(&r.asset_status_before)},
       {"assetStatusAfter", Presence::kRequired, json::into(&r.asset_status_after)},
       {"totalElapsedMs", Presence::kRequired, json::into(&r.total_elapsed_ms)},
       {"firstResultElapsedMs", Presence::kOptional, json::into(&r.first_result_elapsed_ms)},
       {"transcript", Presence::kRequired, json::into(&r.transcript)},
       {"wordCount", Presence::kRequired, json::into(&r.word_count)},
       {"segments", Presence::kRequired, json::into(&r.segments)},
       {"notes", Presence::kRequired, json::into(&r.notes)},
       {"error", Presence::kOptional, json::into(&r.error)}}));
  return r;
}

// Reads one segment on its own, through the same overload the list reader uses.
Result<BridgeTranscriptSegment> read_apple_speech_transcript_segment(std::span<const uint8_t> json) {
  auto value = parse_speech_json(json);
  if (!value.ok()) return std::move(value).take_error();
  BridgeTranscriptSegment segment;
  // Qualified because the overload lives in speech_bridge, not in this namespace.
  PELLORA_RETURN_IF_ERROR(speech_bridge::read(*value, &segment));
  return segment;
}

}  // namespace pellora::apple_speech_worker
