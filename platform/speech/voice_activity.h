// Where a recording holds speech, found from its energy over time before the recogniser is asked.
//
// The recogniser spends about the same time on every second it is given, speech or not, so long
// recordings of a quiet room or of steady noise are answered only when such stretches are never handed
// to it. Speech is told from the recording's own background: a 10 ms frame counts as speech when its
// energy (averaged over 50 ms) stands well above the background level found around it, so the
// decision does not depend on how loud the microphone was set. Steady noise of any level is
// background; an under-levelled recording of speech still shows its speech above its own floor.
// Energy is measured in the band the recogniser hears (above 130 Hz), so rumble and mains hum below it
// neither pass for speech nor bury it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pellora::platform::speech {

// A stretch of the recording: samples [begin, end). `begin` lies on a 160-sample frame boundary.
struct SampleRange {
  size_t begin = 0;
  size_t end = 0;
};

// The stretches of 16 kHz samples that may hold speech, in order, not overlapping, each widened by a
// little context on both sides. Empty for an empty recording, digital silence or steady noise.
std::vector<SampleRange> find_speech_ranges(std::span<const int16_t> samples);

// `range` cut into pieces of at most `max_samples` (at least one frame), each cut placed at the
// quietest frame of the last third of the piece, so that a long stretch is decoded as several
// utterances without cutting through a word where a pause is near.
std::vector<SampleRange> split_long_range(std::span<const int16_t> samples, SampleRange range, size_t max_samples);

}  // namespace pellora::platform::speech
