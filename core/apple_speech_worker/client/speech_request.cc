#include "core/apple_speech_worker/client/speech_request.h"

#include <cmath>

#include "core/apple_speech_worker/speech_request_format.h"
#include "base/byte_cursor.h"
#include "json/value.h"
#include "json/writer.h"

namespace pellora::tools {

namespace asw = apple_speech_worker;

Result<std::vector<uint8_t>> build_speech_request(const SpeechRequestOptions& options,
                                                  const std::vector<float>& samples) {
  if (samples.empty()) return make_error("the recording holds no samples");
  if (samples.size() > asw::MAX_SAMPLE_COUNT) {
    return make_error("the recording is longer than 600 seconds (" + std::to_string(samples.size()) + " samples)");
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!std::isfinite(samples[i])) return make_error("sample " + std::to_string(i) + " is not a finite number");
  }
  if (!json::is_valid_utf8(options.locale)) return make_error("the locale is not UTF-8 text");

  std::string metadata;
  json::Writer w(&metadata);
  w.begin_object();
  w.key("schemaVersion");
  w.u64(asw::SPEECH_SCHEMA_VERSION);
  w.key("mode");
  w.string(asw::apple_speech_mode_text(options.mode));
  w.key("locale");
  w.string(options.locale);
  w.key("ensureAssets");
  w.boolean(options.ensure_assets);
  w.key("sampleRateHz");
  w.u64(asw::SPEECH_SAMPLE_RATE_HZ);
  w.key("sampleCount");
  w.u64(samples.size());
  w.key("transportAcceptanceEcho");
  w.boolean(options.echo);
  w.end_object();
  if (metadata.size() > asw::MAX_METADATA_BYTES) return make_error("the locale is too long for the request metadata");

  std::vector<uint8_t> frame(asw::SPEECH_REQUEST_MAGIC.begin(), asw::SPEECH_REQUEST_MAGIC.end());
  frame.reserve(asw::SPEECH_REQUEST_HEADER_BYTES + metadata.size() + asw::SPEECH_SAMPLE_BYTES * samples.size());
  append_u32_le(frame, static_cast<uint32_t>(metadata.size()));
  frame.insert(frame.end(), metadata.begin(), metadata.end());
  for (float sample : samples) append_f32_le(frame, sample);
  return frame;
}

}  // namespace pellora::tools
