#include "platform/speech/voice_activity.h"

#include <algorithm>
#include <cmath>

namespace pellora::platform::speech {

namespace {

constexpr size_t FRAME = 160;  // 10 ms at 16 kHz
// Energies are averaged over this many frames before they are judged, so that single frames of noise
// do not count and the gaps inside a word do not split it.
constexpr size_t SMOOTH_FRAMES = 5;
// The background is estimated per second from the frames within this many seconds either side.
constexpr size_t BLOCK_FRAMES = 100;
constexpr size_t CONTEXT_BLOCKS = 5;
// The background is the 10th percentile of the energies around: in a room the quietest tenth of any
// ten seconds is the room, even while someone talks.
constexpr double LOW_PERCENTILE = 0.10;
// Energies in decibels relative to one 16-bit step (RMS 1 = 0 dB, full scale is about 90 dB). The
// background is never taken below the rounding noise of 16-bit samples.
constexpr double LEAST_BACKGROUND_DB = 0;
// A frame is speech when it stands this far above its background.
constexpr double SPEECH_ABOVE_BACKGROUND_DB = 10;
// Runs of speech frames shorter than this are clicks. Kept runs are widened by some context, since the
// quiet starts and ends of words sit below the threshold, and runs whose gap is short are joined.
constexpr size_t LEAST_RUN_FRAMES = 5;
constexpr size_t CONTEXT_BEFORE_FRAMES = 30;
constexpr size_t CONTEXT_AFTER_FRAMES = 50;
constexpr size_t JOIN_GAP_FRAMES = 30;

// The recogniser's filter bank starts at 130 Hz: what lies below (rumble of air conditioning, traffic
// or handling, mains hum) is nothing it can hear, so it must not count as speech nor hide speech in
// the background. The energies are measured after a fourth-order Butterworth high-pass there.
constexpr double BAND_LOW_HZ = 130;
constexpr double SAMPLE_RATE_HZ = 16'000;

// One second-order section of the high-pass, in direct form II transposed.
class HighPassSection {
 public:
  explicit HighPassSection(double q) {
    const double w0 = 2 * M_PI * BAND_LOW_HZ / SAMPLE_RATE_HZ;
    const double alpha = std::sin(w0) / (2 * q), cosine = std::cos(w0), a0 = 1 + alpha;
    b0_ = (1 + cosine) / 2 / a0;
    b1_ = -(1 + cosine) / a0;
    b2_ = b0_;
    a1_ = -2 * cosine / a0;
    a2_ = (1 - alpha) / a0;
  }
  double operator()(double x) {
    const double y = b0_ * x + z1_;
    z1_ = b1_ * x - a1_ * y + z2_;
    z2_ = b2_ * x - a2_ * y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double z1_ = 0, z2_ = 0;
};

// The energy of each 160-sample frame of `samples` (the last one may be shorter) in the recogniser's
// band, in decibels.
std::vector<double> band_energies_db(std::span<const int16_t> samples) {
  // The two sections of a fourth-order Butterworth filter.
  HighPassSection first(0.54119610), second(1.30656296);
  std::vector<double> energies;
  energies.reserve((samples.size() + FRAME - 1) / FRAME);
  for (size_t begin = 0; begin < samples.size(); begin += FRAME) {
    const size_t end = std::min(samples.size(), begin + FRAME);
    double sum = 0;
    for (size_t i = begin; i < end; ++i) {
      const double y = second(first(samples[i]));
      sum += y * y;
    }
    // The small constant keeps digital silence finite.
    energies.push_back(10 * std::log10(sum / double(end - begin) + 1e-3));
  }
  return energies;
}

double percentile(std::vector<double>& values, double fraction) {
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * double(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

std::vector<SampleRange> find_speech_ranges(std::span<const int16_t> samples) {
  const size_t frames = (samples.size() + FRAME - 1) / FRAME;
  if (frames == 0) return {};

  const std::vector<double> energy = band_energies_db(samples);
  // Centred moving average, by running sums: linear in the recording's length.
  std::vector<double> smooth(frames);
  {
    double sum = 0;
    size_t lo = 0, hi = 0;  // window [lo, hi)
    for (size_t f = 0; f < frames; ++f) {
      const size_t want_lo = f >= SMOOTH_FRAMES / 2 ? f - SMOOTH_FRAMES / 2 : 0;
      const size_t want_hi = std::min(frames, f + SMOOTH_FRAMES / 2 + 1);
      while (hi < want_hi) sum += energy[hi++];
      while (lo < want_lo) sum -= energy[lo++];
      smooth[f] = sum / double(hi - lo);
    }
  }

  // One background level per second; each looks at 11 seconds, so the work per second of
  // audio is bounded.
  const size_t blocks = (frames + BLOCK_FRAMES - 1) / BLOCK_FRAMES;
  std::vector<double> background(blocks);
  std::vector<double> window;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = (b >= CONTEXT_BLOCKS ? b - CONTEXT_BLOCKS : 0) * BLOCK_FRAMES;
    const size_t last = std::min(frames, (b + CONTEXT_BLOCKS + 1) * BLOCK_FRAMES);
    window.assign(smooth.begin() + static_cast<std::ptrdiff_t>(first), smooth.begin() + static_cast<std::ptrdiff_t>(last));
    background[b] = std::max(LEAST_BACKGROUND_DB, percentile(window, LOW_PERCENTILE));
  }

  std::vector<SampleRange> ranges;
  size_t f = 0;
  while (f < frames) {
    if (smooth[f] < background[f / BLOCK_FRAMES] + SPEECH_ABOVE_BACKGROUND_DB) {
      ++f;
      continue;
    }
    const size_t run_begin = f;
    while (f < frames && smooth[f] >= background[f / BLOCK_FRAMES] + SPEECH_ABOVE_BACKGROUND_DB) ++f;
    if (f - run_begin < LEAST_RUN_FRAMES) continue;
    const size_t begin = run_begin >= CONTEXT_BEFORE_FRAMES ? run_begin - CONTEXT_BEFORE_FRAMES : 0;
    const size_t end = std::min(frames, f + CONTEXT_AFTER_FRAMES);
    const SampleRange range{begin * FRAME, std::min(samples.size(), end * FRAME)};
    if (!ranges.empty() && range.begin <= ranges.back().end + JOIN_GAP_FRAMES * FRAME) {
      ranges.back().end = range.end;
    } else {
      ranges.push_back(range);
    }
  }
  return ranges;
}

std::vector<SampleRange> split_long_range(std::span<const int16_t> samples, SampleRange range, size_t max_samples) {
  max_samples = std::max(max_samples - max_samples % FRAME, FRAME);
  range.end = std::min(range.end, samples.size());
  std::vector<SampleRange> out;
  if (range.end <= range.begin) return out;
  if (range.end - range.begin <= max_samples) return {range};
  // Frame k of `energy` starts at sample range.begin + k * FRAME.
  const std::vector<double> energy = band_energies_db(samples.subspan(range.begin, range.end - range.begin));
  size_t begin = range.begin;
  while (range.end > begin && range.end - begin > max_samples) {
    const size_t window_end = begin + max_samples;
    size_t cut = window_end;
    double quietest = INFINITY;
    for (size_t frame = window_end - (max_samples / 3 - max_samples / 3 % FRAME); frame + FRAME <= window_end;
         frame += FRAME) {
      const double here = energy[(frame - range.begin) / FRAME];
      if (here < quietest) {
        quietest = here;
        cut = frame;
      }
    }
    if (cut <= begin) cut = window_end;
    out.push_back({begin, cut});
    begin = cut;
  }
  if (range.end > begin) out.push_back({begin, range.end});
  return out;
}

}  // namespace pellora::platform::speech
