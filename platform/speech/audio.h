// Audio formats, PCM buffers, media times and the audio converter of the speech framework library.
//
// Formats and buffers are plain values. A buffer holds `channel_count` channels of `frame_capacity`
// frames, of which the first `frame_length` are valid; mono is the only layout the converter handles.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>


namespace pellora::platform::speech {

enum class CommonFormat : uint8_t { float32, int16 };

struct AudioFormat {
  double sample_rate = 0;
  uint32_t channel_count = 0;
  CommonFormat common_format = CommonFormat::float32;
  bool interleaved = false;

  // The standard format: 32-bit float, non-interleaved. None for a rate that is not a positive
  // finite number or for no channels.
  static std::optional<AudioFormat> standard(double sample_rate, uint32_t channel_count) {
    if (!(sample_rate > 0) || !std::isfinite(sample_rate) || channel_count == 0) return std::nullopt;
    return AudioFormat{sample_rate, channel_count, CommonFormat::float32, false};
  }
};

class PcmBuffer {
 public:
  // None when the capacity is 0 or the samples cannot be allocated.
  static std::shared_ptr<PcmBuffer> make(const AudioFormat& format, uint32_t frame_capacity) {
    if (frame_capacity == 0 || format.channel_count == 0) return nullptr;
    try {
      auto buffer = std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frame_capacity));
      const size_t samples = static_cast<size_t>(frame_capacity) * format.channel_count;
      if (format.common_format == CommonFormat::float32) {
        buffer->floats_.resize(samples);
      } else {
        buffer->int16s_.resize(samples);
      }
      return buffer;
    } catch (const std::bad_alloc&) {
      return nullptr;
    } catch (const std::length_error&) {
      return nullptr;
    }
  }

  const AudioFormat& format() const { return format_; }
  uint32_t frame_capacity() const { return frame_capacity_; }
  uint32_t frame_length() const { return frame_length_; }
  // Lengths beyond the capacity are cut to it.
  void set_frame_length(uint32_t length) { frame_length_ = length < frame_capacity_ ? length : frame_capacity_; }

  // A channel's samples; none when the buffer holds the other common format or no such channel.
  float* float_channel_data(uint32_t channel) {
    if (floats_.empty() || channel >= format_.channel_count) return nullptr;
    return floats_.data() + static_cast<size_t>(channel) * frame_capacity_;
  }
  int16_t* int16_channel_data(uint32_t channel) {
    if (int16s_.empty() || channel >= format_.channel_count) return nullptr;
    return int16s_.data() + static_cast<size_t>(channel) * frame_capacity_;
  }
  const float* float_channel_data(uint32_t channel) const {
    return const_cast<PcmBuffer*>(this)->float_channel_data(channel);
  }
  const int16_t* int16_channel_data(uint32_t channel) const {
    return const_cast<PcmBuffer*>(this)->int16_channel_data(channel);
  }

 private:
  PcmBuffer(const AudioFormat& format, uint32_t frame_capacity) : format_(format), frame_capacity_(frame_capacity) {}

  AudioFormat format_;
  uint32_t frame_capacity_;
  uint32_t frame_length_ = 0;
  std::vector<float> floats_;
  std::vector<int16_t> int16s_;
};

// A rational time: value / timescale seconds. Only a valid time with a positive timescale is numeric.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;

  static MediaTime make(int64_t value, int32_t timescale) { return MediaTime{value, timescale, true}; }
  static MediaTime invalid() { return MediaTime{}; }
  bool is_numeric() const { return valid && timescale > 0; }
  // NaN when not numeric.
  double seconds() const { return is_numeric() ? static_cast<double>(value) / timescale : std::nan(""); }
};

struct MediaTimeRange {
  MediaTime start;
  MediaTime duration;
};

// The one recording the analyzer reads, placed on the time line at `start_time`.
struct AnalyzerInput {
  std::shared_ptr<PcmBuffer> buffer;
  MediaTime start_time;
};

// What the converter's input block tells it (values as the platform numbers them).
enum class ConverterInputStatus : uint8_t { haveData = 0, noDataNow = 1, endOfStream = 2 };
// What a conversion call reports.
enum class ConverterOutputStatus : uint8_t { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Called by the converter whenever it wants input: returns a buffer and haveData, or no buffer with
// noDataNow or endOfStream. The packet count is how many frames the converter would like.
using ConverterInputBlock =
    std::function<std::shared_ptr<PcmBuffer>(uint32_t packet_count, ConverterInputStatus* status)>;

// Converts mono audio between the two common formats and between sample rates. Floats map to 16-bit
// integers by 32,768 with values beyond -1 and +1 clipped; 16-bit integers to floats by 1/32,768.
// Rates are changed by linear interpolation.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;

  // Pulls input until the block reports the end of the stream (or has nothing now), and writes as
  // many converted frames into `output` as fit, from its start. Reports endOfStream when all input
  // was converted and written, inputRanDry when the block had nothing now, haveData when `output` was
  // too small for all of it, error with a description in `error` when an input buffer's format is
  // not the converter's source format or `output` is not in its target format.
  virtual ConverterOutputStatus convert(PcmBuffer& output, std::optional<std::string>* error,
                                        const ConverterInputBlock& input) = 0;
};

// None when either format is not mono or has a sample rate that is not a positive finite number.
std::unique_ptr<AudioConverter> make_audio_converter(const AudioFormat& from,
                                                                        const AudioFormat& to);

}  // namespace pellora::platform::speech
