/*
 * Prepares a PCM buffer for a speech analyzer. make_analyzer_input asks the platform for the best
 * audio format the modules accept. It uses the source buffer unchanged when the formats already
 * match, and otherwise converts it once into a buffer sized by converted_frame_capacity. The
 * converter pulls input through a block that hands over the whole source on its first call and
 * reports end of stream afterwards. The result starts at time zero on a timescale taken from the
 * target sample rate.
 */
#include "native/speech_bridge/analyzer_input.h"

#include <cmath>
#include <limits>

#include "native/speech_bridge/bridge_error.h"

namespace pellora::speech_bridge {

namespace speech = platform::speech;

// Formats match only when rate, channel count, sample format and interleaving are all equal; any
// difference forces a conversion.
bool audio_formats_match(const speech::AudioFormat& a, const speech::AudioFormat& b) {
  return a.sample_rate == b.sample_rate && a.channel_count == b.channel_count && a.common_format == b.common_format &&
         a.interleaved == b.interleaved;
}

std::optional<uint32_t> converted_frame_capacity(double target_rate, double source_rate, uint32_t source_frames) {
  // Scales the frame count by the rate ratio and rounds up; the frame of slack is added on return.
  // For example, 1024 frames from 44100 to 16000 Hz come to about 371.5, so 372 plus 1 gives 373.
  const double frames = std::ceil(target_rate / source_rate * static_cast<double>(source_frames));
  // Not finite, negative, or with no room for the frame of slack: no buffer of that size exists.
  if (!std::isfinite(frames) || frames < 0 || frames >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(frames) + 1;
}

// Rounds the rate to whole units for the media timescale, clamped to the range 1 to INT32_MAX. For
// example, 44100.0 gives 44100, and 0.4 or NaN gives 1, because the negated comparison is true for
// NaN.
int32_t analyzer_timescale(double target_rate) {
  const double rounded = std::round(target_rate);  // halves away from zero
  if (!(rounded >= 1)) return 1;
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

speech::ConverterInputBlock converter_input_block(std::shared_ptr<speech::PcmBuffer> source,
                                                  std::shared_ptr<bool> handed_over) {
  return [source = std::move(source), handed_over = std::move(handed_over)](
             uint32_t, speech::ConverterInputStatus* status) -> std::shared_ptr<speech::PcmBuffer> {
    // The flag lives in a shared_ptr so that copies of the block share it. The first call hands
    // over source with haveData, and each later call returns null with endOfStream, so the whole
    // source is converted once.
    if (*handed_over) {
      *status = speech::ConverterInputStatus::endOfStream;
      return nullptr;
    }
    *handed_over = true;
    *status = speech::ConverterInputStatus::haveData;
    return source;
  };
}

Result<speech::AnalyzerInput> make_analyzer_input(const std::shared_ptr<speech::PcmBuffer>& source,
                                                  const speech::SpeechModules& modules) {
  const std::optional<speech::AudioFormat> target =
      speech::best_available_audio_format(modules, source->format()).value();
  if (!target) return make_error(bridge_error_text(NO_COMPATIBLE_AUDIO_FORMAT));

  std::shared_ptr<speech::PcmBuffer> chosen = source;
  if (!audio_formats_match(source->format(), *target)) {
    std::unique_ptr<speech::AudioConverter> converter = speech::make_audio_converter(source->format(), *target);
    if (converter == nullptr) return make_error(bridge_error_text(AUDIO_CONVERTER_CREATION_FAILED));
    const std::optional<uint32_t> capacity =
        converted_frame_capacity(target->sample_rate, source->format().sample_rate, source->frame_length());
    std::shared_ptr<speech::PcmBuffer> converted =
        capacity ? speech::PcmBuffer::make(*target, *capacity) : nullptr;
    if (converted == nullptr) return make_error(bridge_error_text(CONVERTED_BUFFER_ALLOCATION_FAILED));

    std::optional<std::string> error;
    const speech::ConverterOutputStatus status =
        converter->convert(*converted, &error, converter_input_block(source, std::make_shared<bool>(false)));
    // Only an error status fails; the converter's own message is used when it gave one, and a
    // generic text otherwise.
    if (status == speech::ConverterOutputStatus::error) {
      return make_error(error ? std::move(*error) : bridge_error_text(AUDIO_CONVERSION_FAILED));
    }
    // Have data, input ran dry and end of stream all leave what the one call wrote.
    chosen = std::move(converted);
  }
  // The timescale follows the target rate, since the analyzer receives the converted buffer.
  return speech::AnalyzerInput{std::move(chosen), speech::MediaTime::make(0, analyzer_timescale(target->sample_rate))};
}

}  // namespace pellora::speech_bridge
