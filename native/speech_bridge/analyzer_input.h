// The one analyzer input of a run: the whole recording in the format the transcriber asked for,
// converted in one pass when that format differs from the recording's, starting at time zero.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "platform/speech/speech_framework.h"

namespace pellora::speech_bridge {

// Equal rates (exactly; a NaN never matches), channel counts, common formats and interleaving.
bool audio_formats_match(const platform::speech::AudioFormat& a, const platform::speech::AudioFormat& b);

// Frames the converted recording may need: the rate ratio times the source frames, rounded up, plus
// one of slack. None when that is not a 32-bit count.
std::optional<uint32_t> converted_frame_capacity(double target_rate, double source_rate, uint32_t source_frames);

// The input's timescale: the target rate rounded half away from zero, at least 1, at most the
// largest 32-bit count.
int32_t analyzer_timescale(double target_rate);

// Hands the converter the whole source buffer once, then answers the end of the stream every time.
// `handed_over` is the flag it keeps, shared with whoever made it.
platform::speech::ConverterInputBlock converter_input_block(std::shared_ptr<platform::speech::PcmBuffer> source,
                                                            std::shared_ptr<bool> handed_over);

// The analyzer input for `source`: the source buffer itself when the modules' best format matches
// it, otherwise a converted copy. Fails with a bridge error's textual form, or with the converter's
// own description of its error.
Result<platform::speech::AnalyzerInput> make_analyzer_input(const std::shared_ptr<platform::speech::PcmBuffer>& source,
                                                           const platform::speech::SpeechModules& modules);

}  // namespace pellora::speech_bridge
