/*
 * Turns a transcriber's result sequence into trimmed, timed segments and builds the success answer
 * from them. collect_transcriber_segments reads results until the sequence ends, noting the
 * first-result and finish times in a BridgeResultState that the flow reads once the reader has
 * returned. Each kept result's time range becomes whole milliseconds through
 * media_time_milliseconds. make_success_response joins the segments, counts words over ICU
 * character boundaries, and adds a note and an error when the transcript is empty.
 */
#include "native/speech_bridge/result_collection.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <ctime>
#include <memory>

#include "base/unicode_text.h"
#include "base/utf8_repair.h"

namespace pellora::speech_bridge {

uint64_t monotonic_nanoseconds() {
  timespec now{};
  // CLOCK_MONOTONIC is not moved by wall-clock changes; 3 s and 250 ns read as 3,000,000,250.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

void BridgeResultState::record_first_result(uint64_t elapsed_ns) {
  const std::lock_guard<std::mutex> held(lock_);
  // Only the first call sets it; integer division drops the rest, so 1,999,999 ns is 1 ms.
  if (!first_result_elapsed_ms_) first_result_elapsed_ms_ = elapsed_ns / 1'000'000;
}

void BridgeResultState::record_finished(uint64_t elapsed_ns) {
  const std::lock_guard<std::mutex> held(lock_);
  finished_elapsed_ms_ = elapsed_ns / 1'000'000;
}

std::optional<uint64_t> BridgeResultState::first_result_elapsed_ms() const {
  const std::lock_guard<std::mutex> held(lock_);
  return first_result_elapsed_ms_;
}

uint64_t BridgeResultState::finished_elapsed_ms() const {
  const std::lock_guard<std::mutex> held(lock_);
  return finished_elapsed_ms_;
}

uint64_t media_time_milliseconds(const platform::speech::MediaTime& time) {
  // Invalid times and times with no timescale count as 0.
  if (!time.is_numeric()) return 0;
  const double ms = time.seconds() * 1000.0;
  // Written as !(ms > 0) so NaN also gives 0; a plain ms <= 0 would let it through.
  if (!(ms > 0)) return 0;
  // 12,345/10,000 s is 1,234.5 ms and becomes 1235; 160/16,000 s is exactly 10.
  const double rounded = std::round(ms);  // halves away from zero
  // 2^64: no time of a recording comes near it, but the conversion below must stay defined.
  if (rounded >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(rounded);
}

std::string trim_whitespace_and_newlines(std::string_view raw) {
  // Texts come from the platform; anything that is not UTF-8 is replaced first so that the answer
  // can always be written.
  const std::string text = with_invalid_utf8_replaced(raw);
  // Trimming runs on the repaired text, so a replacement character at either end is kept as text.
  return std::string(trim_whitespace(text));
}

int64_t transcript_word_count(std::string_view transcript) {
  // ICU counts in 32-bit units; an answer of that size could not be handed over anyway.
  if (transcript.size() > static_cast<size_t>(INT32_MAX) / 2) return 0;
  // An empty view may have no address at all; ICU is not handed one.
  if (transcript.empty()) return 0;
  // ICU's break iterator works on UTF-16, so the UTF-8 transcript is converted first.
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(transcript.data(), static_cast<int32_t>(transcript.size())));
  UErrorCode status = U_ZERO_ERROR;
  // Character (grapheme) boundaries: a letter with its combining marks is one unit, and so is a
  // space with a combining mark.
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || characters == nullptr) return 0;
  characters->setText(text);
  int64_t words = 0;
  bool in_word = false;
  for (int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    // A unit is whitespace when its first code point is; "a b" gives the units a, space, b.
    const bool space = u_isUWhiteSpace(text.char32At(start));
    // A word is counted where a run of non-whitespace units starts, so "a  b" with two spaces is
    // still 2.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

namespace {

// Clamped at 0 so a reading at or before the start cannot wrap around.
uint64_t elapsed_since(uint64_t start_ns, uint64_t now_ns) { return now_ns > start_ns ? now_ns - start_ns : 0; }

}  // namespace

Result<std::vector<BridgeTranscriptSegment>> collect_transcriber_segments(
    platform::speech::TranscriptionResults& results, uint64_t start_ns, BridgeResultState& state, uint64_t (*now)()) {
  std::vector<BridgeTranscriptSegment> segments;
  for (;;) {
    Result<std::optional<platform::speech::TranscriptionResult>> next = results.next();
    if (!next.ok()) return make_error(next.error());
    // End of results: the finish time is noted only on this path, so a failed sequence leaves it
    // as it was.
    if (!next->has_value()) {
      state.record_finished(elapsed_since(start_ns, now()));
      return segments;
    }
    // Noted for every result, even one that trims to nothing; only the first call sticks.
    state.record_first_result(elapsed_since(start_ns, now()));
    const platform::speech::TranscriptionResult& result = **next;
    std::string trimmed = trim_whitespace_and_newlines(result.text);
    // A result of only whitespace adds no segment, so segments never hold empty text.
    if (trimmed.empty()) continue;
    segments.push_back(BridgeTranscriptSegment{media_time_milliseconds(result.range.start),
                                               media_time_milliseconds(result.range.duration), std::move(trimmed)});
  }
}

BridgeTranscriptionResponse make_success_response(std::string_view module_id, std::string_view locale,
                                                  bool ensure_assets, std::string_view status_before,
                                                  std::string_view status_after,
                                                  std::vector<BridgeTranscriptSegment> segments,
                                                  std::optional<uint64_t> first_result_elapsed_ms,
                                                  uint64_t finished_elapsed_ms) {
  BridgeTranscriptionResponse r;
  r.module_id = module_id;
  r.locale = locale;
  r.ensure_assets = ensure_assets;
  r.os_version = operating_system_version_text();
  // The flow builds this answer only after its runtime checks passed.
  r.runtime_supported = true;
  r.asset_status_before = status_before;
  r.asset_status_after = status_after;
  // The total is the reader's finish time, measured from the same start as the first result.
  r.total_elapsed_ms = finished_elapsed_ms;
  r.first_result_elapsed_ms = first_result_elapsed_ms;
  // Joined with single spaces: "hello" and "big world" give "hello big world".
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) r.transcript += ' ';
    r.transcript += segments[i].text;
  }
  r.word_count = static_cast<uint64_t>(transcript_word_count(r.transcript));
  r.segments = std::move(segments);
  // Each segment is already non-empty after trimming, so this holds only when there are no
  // segments at all.
  if (trim_whitespace_and_newlines(r.transcript).empty()) {
    r.notes = {"Analyzer completed without emitting transcription results."};
    r.error = "No transcription results emitted";
  }
  return r;
}

}  // namespace pellora::speech_bridge
