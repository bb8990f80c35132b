/*
 * Reads the request metadata and its recognition mode from JSON text, and gives a mode back as its
 * text. Both readers parse first and then hand the value to the json record helpers; a mode is the
 * index of its name in the list given to read_unit_variant.
 */
#include "core/apple_speech_worker/private_audio_request.h"

#include "native/speech_bridge/speech_json.h"
#include "json/record.h"

namespace pellora::apple_speech_worker {
namespace {

Status read_mode(const json::Value& value, AppleSpeechMode* out) {
  auto index = json::read_unit_variant(value, "AppleSpeechMode", {"speech", "dictation"});
  if (!index.ok()) return std::move(index).take_error();
  *out = *index == 0 ? AppleSpeechMode::Speech : AppleSpeechMode::Dictation;
  return Status::success();
}

}  // namespace

std::string_view apple_speech_mode_text(AppleSpeechMode mode) {
  return mode == AppleSpeechMode::Dictation ? "dictation" : "speech";
}

Result<AppleSpeechMode> read_apple_speech_mode(std::span<const uint8_t> json) {
  auto value = parse_speech_json(json);
  if (!value.ok()) return std::move(value).take_error();
  AppleSpeechMode mode{};
  PELLORA_RETURN_IF_ERROR(read_mode(*value, &mode));
  return mode;
}

Result<PrivateAudioRequest> read_private_audio_request(std::span<const uint8_t> json) {
  auto value = parse_speech_json(json);
  if (!value.ok()) return std::move(value).take_error();
  // Repeated keys are refused before the record is read, so a second value for a key cannot
  // replace the first; the frame tests show this holds for keys the record does not know as well.
  PELLORA_RETURN_IF_ERROR(reject_repeated_keys(*value));
  PrivateAudioRequest r;
  using json::Presence;
  PELLORA_RETURN_IF_ERROR(json::read_record(
      *value, "PrivateAudioRequest",
      {{"schemaVersion", Presence::kRequired, json::into(&r.schema_version)},
       {"mode", Presence::kRequired, [&r](const json::Value& v) { return read_mode(v, &r.mode); }},
       {"locale", Presence::kRequired, json::into(&r.locale)},
       {"ensureAssets", Presence::kRequired, json::into(&r.ensure_assets)},
       {"sampleRateHz", Presence::kRequired, json::into(&r.sample_rate_hz)},
       {"sampleCount", Presence::kRequired, json::into(&r.sample_count)},
       // May be left out (false), never null: a bool target refuses null.
       {"transportAcceptanceEcho", Presence::kDefaulted, json::into(&r.transport_acceptance_echo)}}));
  return r;
}

}  // namespace pellora::apple_speech_worker
