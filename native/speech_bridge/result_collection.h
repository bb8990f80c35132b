// What the bridge makes of a transcriber's results: timed segments, the two timings of a run, and the
// success answer with its transcript and word count.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "native/speech_bridge/transcription_response.h"
#include "platform/speech/speech_framework.h"

namespace pellora::speech_bridge {

// Nanoseconds of the monotonic clock, which every timing of a run reads.
uint64_t monotonic_nanoseconds();

// The timings one run shares between its flow and its results reader, each behind the one lock.
// Elapsed nanoseconds become whole milliseconds with the remainder dropped.
class BridgeResultState {
 public:
  // The first result of any kind sets the time; later ones leave it.
  void record_first_result(uint64_t elapsed_ns);
  // The end of the results; the last call wins.
  void record_finished(uint64_t elapsed_ns);

  std::optional<uint64_t> first_result_elapsed_ms() const;
  uint64_t finished_elapsed_ms() const;

 private:
  mutable std::mutex lock_;
  std::optional<uint64_t> first_result_elapsed_ms_;
  uint64_t finished_elapsed_ms_ = 0;
};

// A media time in whole milliseconds: halves rounded away from zero, 0 for a time at or before zero
// and for a time that is not a number of seconds.
uint64_t media_time_milliseconds(const platform::speech::MediaTime& time);

// The text without the whitespace and line breaks at either end (Unicode space separators, tab, line
// feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029).
std::string trim_whitespace_and_newlines(std::string_view text);

// The number of maximal runs of user-perceived characters that are not whitespace (a character is
// whitespace when its first code point has the White_Space property).
int64_t transcript_word_count(std::string_view transcript);

// Reads a transcriber's results until they end: every result notes the first-result time, every
// result with text after trimming becomes a segment, in arrival order; the end notes the finish time.
// A failed sequence fails the reader and its segments are dropped. Both transcribers' results are
// read by this one function. `now` is the clock, read for each result and at the end.
Result<std::vector<BridgeTranscriptSegment>> collect_transcriber_segments(
    platform::speech::TranscriptionResults& results, uint64_t start_ns, BridgeResultState& state,
    uint64_t (*now)() = &monotonic_nanoseconds);

// The answer of a run that got through: segments joined by single spaces as the transcript, its word
// count, the timings, and when nothing was transcribed the note and error that say so.
BridgeTranscriptionResponse make_success_response(std::string_view module_id, std::string_view locale,
                                                  bool ensure_assets, std::string_view status_before,
                                                  std::string_view status_after,
                                                  std::vector<BridgeTranscriptSegment> segments,
                                                  std::optional<uint64_t> first_result_elapsed_ms,
                                                  uint64_t finished_elapsed_ms);

}  // namespace pellora::speech_bridge
