/*
 * Converts mono audio. Each convert call drains the input block into float samples, resamples them
 * onto a backlog, then copies as much of the backlog as fits into the output buffer, turning
 * floats into 16-bit integers when the target asks. The backlog, its start index and the ended
 * flag persist across calls. Frames that did not fit lead the next call's output, and once the
 * block has reported the end of the stream it is not called again.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/speech/audio.h"

namespace pellora::platform::speech {

namespace {

bool usable(const AudioFormat& format) {
  return format.channel_count == 1 && format.sample_rate > 0 && std::isfinite(format.sample_rate);
}

// Interleaving means nothing for one channel, so it is not compared.
bool same_layout(const AudioFormat& a, const AudioFormat& b) {
  return a.sample_rate == b.sample_rate && a.channel_count == b.channel_count && a.common_format == b.common_format;
}

int16_t to_int16(float sample) {
  const double clipped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  const long scaled = std::lround(clipped * 32768.0);  // halves away from zero
  return static_cast<int16_t>(std::clamp(scaled, -32768L, 32767L));
}

class MonoConverter final : public AudioConverter {
 public:
  MonoConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}

  ConverterOutputStatus convert(PcmBuffer& output, std::optional<std::string>* error,
                                const ConverterInputBlock& input) override {
    // Checked before any input is pulled, so a wrong output buffer leaves the stream and backlog
    // as they were.
    if (!same_layout(output.format(), to_)) {
      if (error) *error = "The output buffer is not in the converter's target format.";
      return ConverterOutputStatus::error;
    }
    bool ran_dry = false;
    std::vector<float> pending;
    while (!ended_) {
      ConverterInputStatus status = ConverterInputStatus::endOfStream;
      // Asks for as many frames as the output holds; status starts as endOfStream, so a block that
      // leaves it unset ends the stream.
      std::shared_ptr<PcmBuffer> buffer = input(output.frame_capacity(), &status);
      if (status == ConverterInputStatus::endOfStream) {
        ended_ = true;
      } else if (status == ConverterInputStatus::noDataNow) {
        ran_dry = true;
        break;
      } else if (buffer == nullptr || !same_layout(buffer->format(), from_)) {
        if (error) *error = "An input buffer is not in the converter's source format.";
        return ConverterOutputStatus::error;
      } else {
        append_as_floats(*buffer, pending);
      }
    }
    // Each call's input is resampled as its own run, starting again at input position 0.
    resample_into_backlog(pending);

    const size_t count = std::min<size_t>(backlog_.size() - backlog_start_, output.frame_capacity());
    for (size_t i = 0; i < count; ++i) write_sample(output, i, backlog_[backlog_start_ + i]);
    output.set_frame_length(static_cast<uint32_t>(count));
    backlog_start_ += count;
    // The output was too small: the rest stays in the backlog and comes first in the next call's
    // output.
    if (backlog_start_ < backlog_.size()) return ConverterOutputStatus::haveData;
    backlog_.clear();
    backlog_start_ = 0;
    // The backlog is fully delivered. The result is endOfStream once input has ended, otherwise
    // inputRanDry if the block reported noDataNow, else haveData.
    if (ended_) return ConverterOutputStatus::endOfStream;
    return ran_dry ? ConverterOutputStatus::inputRanDry : ConverterOutputStatus::haveData;
  }

 private:
  static void append_as_floats(const PcmBuffer& buffer, std::vector<float>& out) {
    const uint32_t n = buffer.frame_length();
    if (const float* f = buffer.float_channel_data(0)) {
      out.insert(out.end(), f, f + n);
    } else if (const int16_t* s = buffer.int16_channel_data(0)) {
      // Dividing by 32768 maps -32768 to exactly -1.0.
      for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<float>(s[i]) / 32768.0f);
    }
  }

  // Linear interpolation between neighbouring input samples; output sample k sits at input position
  // k * from / to, and the output ends with the last position inside the input.
  void resample_into_backlog(const std::vector<float>& in) {
    if (in.empty()) return;
    if (from_.sample_rate == to_.sample_rate) {
      backlog_.insert(backlog_.end(), in.begin(), in.end());
      return;
    }
    const double step = from_.sample_rate / to_.sample_rate;
    const size_t n = in.size();
    const double exact = static_cast<double>(n) * to_.sample_rate / from_.sample_rate;
    // Example: 10 samples from 48 kHz to 16 kHz give exact 3.33, so 4 outputs at positions 0, 3, 6
    // and 9. The epsilon stops a whole count computed slightly too high from rounding up.
    const size_t out_count = static_cast<size_t>(std::ceil(exact - 1e-9));
    backlog_.reserve(backlog_.size() + out_count);
    for (size_t k = 0; k < out_count; ++k) {
      const double position = static_cast<double>(k) * step;
      // Clamping keeps both neighbours inside the input; at the last sample j equals i, so that
      // sample is taken as is.
      const size_t i = std::min(static_cast<size_t>(position), n - 1);
      const size_t j = std::min(i + 1, n - 1);
      const double fraction = position - static_cast<double>(i);
      backlog_.push_back(static_cast<float>(in[i] + (in[j] - in[i]) * fraction));
    }
  }

  void write_sample(PcmBuffer& output, size_t index, float sample) const {
    if (float* f = output.float_channel_data(0)) {
      f[index] = sample;
    } else if (int16_t* s = output.int16_channel_data(0)) {
      s[index] = to_int16(sample);
    }
  }

  AudioFormat from_;
  AudioFormat to_;
  bool ended_ = false;
  // Converted samples that did not fit the last output buffer.
  std::vector<float> backlog_;
  // Index of the first backlog sample not yet written; the backlog is cleared only once all of it
  // is delivered.
  size_t backlog_start_ = 0;
};

}  // namespace

std::unique_ptr<AudioConverter> make_audio_converter(const AudioFormat& from, const AudioFormat& to) {
  if (!usable(from) || !usable(to)) return nullptr;
  return std::make_unique<MonoConverter>(from, to);
}

}  // namespace pellora::platform::speech
