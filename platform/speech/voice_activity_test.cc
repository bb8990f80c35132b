#include "platform/speech/voice_activity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace pellora::platform::speech {
namespace {

constexpr double RATE = 16'000;

// Gaussian noise of the given RMS in 16-bit steps; with `hum`, half of it a 50 Hz hum and the noise
// low-passed, as in a quiet room.
std::vector<double> noise(double seconds, double rms, bool room, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0, 1);
  std::vector<double> out(static_cast<size_t>(seconds * RATE));
  double low = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double w = white(random);
    out[i] = room ? (low += 0.3 * (w - low)) * 1.5 + 0.7 * std::sin(2 * M_PI * 50 * i / RATE) : w;
  }
  double sum = 0;
  for (double x : out) sum += x * x;
  const double gain = rms / std::sqrt(sum / double(out.size()));
  for (double& x : out) x *= gain;
  return out;
}

// Something shaped like a voice from `from` to `to` seconds: a 140 Hz buzz with harmonics, opening and
// closing four times a second like syllables, with the given peak in 16-bit steps.
void add_voice(std::vector<double>& out, double from, double to, double peak) {
  for (size_t i = static_cast<size_t>(from * RATE); i < static_cast<size_t>(to * RATE) && i < out.size(); ++i) {
    const double t = i / RATE;
    const double syllable = 0.55 - 0.45 * std::cos(2 * M_PI * 4 * (t - from));
    double buzz = 0;
    for (int h = 1; h <= 8; ++h) buzz += std::sin(2 * M_PI * 140 * h * t) / h;
    out[i] += peak * syllable * buzz / 2.8;
  }
}

std::vector<int16_t> to_samples(const std::vector<double>& in) {
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(std::lround(in[i]), -32768L, 32767L));
  return out;
}

TEST(VoiceActivity, FindsSpeechWhereverItStandsAboveItsOwnBackground) {
  const double FULL = 32768;
  struct Case {
    const char* name;
    std::vector<double> background;
    double voice_peak;  // 0: no voice
  };
  const Case cases[] = {
      {"digital silence", std::vector<double>(static_cast<size_t>(20 * RATE)), 0},
      {"loud white noise", noise(20, FULL * 0.1, false, 1), 0},
      {"room tone at -50 dBFS", noise(20, FULL * 0.00316, true, 2), 0},
      {"voice in room tone", noise(20, FULL * 0.00316, true, 3), FULL * 0.5},
      {"voice peaking at -60 dBFS in digital silence", std::vector<double>(static_cast<size_t>(20 * RATE)), FULL * 0.001},
      // The voice's RMS is about a fifth of its peak: 15 dB above the noise.
      {"voice 15 dB above loud noise", noise(20, FULL * 0.02, false, 4), FULL * 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> signal = c.background;
    if (c.voice_peak > 0) add_voice(signal, 8.0, 9.5, c.voice_peak);
    const std::vector<SampleRange> ranges = find_speech_ranges(to_samples(signal));
    if (c.voice_peak == 0) {
      EXPECT_TRUE(ranges.empty());
      continue;
    }
    // One stretch in recording time, holding the whole voice and little more.
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].begin % 160, 0u);
    EXPECT_LE(ranges[0].begin, 8.0 * RATE);
    EXPECT_GE(ranges[0].begin, 7.4 * RATE);
    EXPECT_GE(ranges[0].end, 9.5 * RATE);
    EXPECT_LE(ranges[0].end, 10.1 * RATE);
  }
  EXPECT_TRUE(find_speech_ranges({}).empty());
}

double rms_of(const std::vector<double>& signal) {
  double sum = 0;
  for (double x : signal) sum += x * x;
  return std::sqrt(sum / double(signal.size()));
}

// Low sounds the recogniser does not hear, at `rms` in 16-bit steps: rumble (white noise through four
// one-pole low-passes at 40 Hz, so nearly all of it lies under 80 Hz) or mains hum with its harmonics.
std::vector<double> low_background(double seconds, double rms, double hum_hz, uint32_t seed) {
  std::vector<double> out(static_cast<size_t>(seconds * RATE));
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0, 1);
  double stage[4] = {};
  const double a = 1 - std::exp(-2 * M_PI * 40 / RATE);
  for (size_t i = 0; i < out.size(); ++i) {
    if (hum_hz == 0) {
      double x = white(random);
      for (double& s : stage) x = s += a * (x - s);
      out[i] = x;
    } else {
      const double t = i / RATE;
      out[i] = std::sin(2 * M_PI * hum_hz * t) + 0.1 * std::sin(2 * M_PI * 2 * hum_hz * t) +
               0.05 * std::sin(2 * M_PI * 3 * hum_hz * t);
    }
  }
  const double gain = rms / rms_of(out);
  for (double& x : out) x *= gain;
  return out;
}

TEST(VoiceActivity, SoundsBelowTheRecognisersBandNeitherHideSpeechNorPassForIt) {
  // Voice at both edges of the recording, and nothing but the low sound between.
  const double SECONDS = 12, VOICE = 1.5;
  std::vector<double> voice(static_cast<size_t>(SECONDS * RATE));
  add_voice(voice, 0, VOICE, 8'000);
  add_voice(voice, SECONDS - VOICE, SECONDS, 8'000);
  double voice_rms = 0;
  {
    std::vector<double> spoken(voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(VOICE * RATE));
    voice_rms = rms_of(spoken);
  }
  struct Case {
    const char* name;
    double hum_hz;    // 0: rumble
    double above_db;  // the low sound's level over the voice's
  };
  const Case cases[] = {
      {"rumble 6 dB above the voice", 0, 6},
      {"rumble 12 dB above the voice", 0, 12},
      {"50 Hz hum 6 dB above the voice", 50, 6},
      {"60 Hz hum 6 dB above the voice", 60, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> low = low_background(SECONDS, voice_rms * std::pow(10, c.above_db / 20), c.hum_hz, 5);
    EXPECT_TRUE(find_speech_ranges(to_samples(low)).empty());
    std::vector<double> signal = low;
    for (size_t i = 0; i < signal.size(); ++i) signal[i] += voice[i];
    const std::vector<int16_t> samples = to_samples(signal);
    const std::vector<SampleRange> ranges = find_speech_ranges(samples);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].begin, 0u);
    EXPECT_GE(ranges[0].end, VOICE * RATE);
    EXPECT_LE(ranges[0].end, (VOICE + 0.6) * RATE);
    EXPECT_LE(ranges[1].begin, (SECONDS - VOICE) * RATE);
    EXPECT_GE(ranges[1].begin, (SECONDS - VOICE - 0.6) * RATE);
    EXPECT_EQ(ranges[1].end, samples.size());
  }
}

TEST(VoiceActivity, LongStretchesAreCutAtAPauseIntoPiecesThatCoverThem) {
  std::vector<double> signal(static_cast<size_t>(70 * RATE));
  add_voice(signal, 0, 70, 10'000);
  for (size_t i = static_cast<size_t>(25 * RATE); i < static_cast<size_t>(25.2 * RATE); ++i) signal[i] = 0;  // a pause
  const std::vector<int16_t> samples = to_samples(signal);
  const SampleRange whole{160, samples.size() - 5};
  const std::vector<SampleRange> pieces = split_long_range(samples, whole, 30 * 16'000);
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces.front().begin, whole.begin);
  EXPECT_EQ(pieces.back().end, whole.end);
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].end - pieces[i].begin, 30u * 16'000);
    if (i > 0) EXPECT_EQ(pieces[i].begin, pieces[i - 1].end);
  }
  // The first cut falls in the pause.
  EXPECT_GE(pieces[0].end, 25 * 16'000u);
  EXPECT_LT(pieces[0].end, 25.2 * 16'000);
  EXPECT_TRUE(split_long_range(samples, {100, 100}, 30 * 16'000).empty());
}

}  // namespace
}  // namespace pellora::platform::speech
