// Result collection, the success answer and the analyzer input's arithmetic: none of these needs the
// speech framework library loaded.
#include "native/speech_bridge/result_collection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/speech_bridge/transcription_result.h"
#include "native/speech_bridge/analyzer_input.h"
#include "native/speech_bridge/recognition_flow.h"

namespace pellora::speech_bridge {
namespace {

namespace speech = platform::speech;
using speech::MediaTime;

// Two first-result calls and two finish calls in falling order: the first of the first-result
// calls stays, the last of the finish calls wins, and 3,999,999 ns gives 3 ms.
TEST(ResultCollection, StateKeepsTheFirstResultAndTheLastFinishInWholeMilliseconds) {
  BridgeResultState state;
  EXPECT_FALSE(state.first_result_elapsed_ms().has_value());
  EXPECT_EQ(state.finished_elapsed_ms(), 0u);
  state.record_first_result(1'999'999);  // truncated, not rounded
  state.record_first_result(5'000'000);
  state.record_finished(7'000'000);
  state.record_finished(3'999'999);
  EXPECT_EQ(state.first_result_elapsed_ms(), 1u);
  EXPECT_EQ(state.finished_elapsed_ms(), 3u);
}

TEST(ResultCollection, MediaTimesRoundHalvesAwayFromZeroAndClampAtZero) {
  struct Case {
    MediaTime time;
    uint64_t ms;
  };
  // 12,344/10,000 s is 1,234.4 ms giving 1234; 19,995/10,000 is 1,999.5 giving 2000; 4/10,000 is
  // 0.4 ms giving 0; the int64 maximum in seconds times 1000 passes 2^64 and clamps to the uint64
  // maximum.
  const Case cases[] = {
      {MediaTime::make(12'344, 10'000), 1234},
      {MediaTime::make(12'345, 10'000), 1235},
      {MediaTime::make(19'995, 10'000), 2000},
      {MediaTime::make(4, 10'000), 0},
      {MediaTime::make(-1, 2), 0},
      {MediaTime::make(160, 16'000), 10},
      {MediaTime::make(1, 0), 0},  // no timescale: not a number of seconds
      {MediaTime::invalid(), 0},
      {MediaTime::make(std::numeric_limits<int64_t>::max(), 1), std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    // A failure prints the time as value/timescale.
    EXPECT_EQ(media_time_milliseconds(c.time), c.ms) << c.time.value << "/" << c.time.timescale;
  }
}

TEST(ResultCollection, TrimmingAndWordCount) {
  struct Case {
    std::string text;
    std::string trimmed;
    int64_t words;
  };
  // The mixed-whitespace case shows that trimming covers no-break, line separator and ideographic
  // spaces at the ends while the double space inside stays; "two\nwords" keeps its inner newline
  // yet counts 2.
  const Case cases[] = {
      {" hello\n", "hello", 1},
      {"two\nwords", "two\nwords", 2},
      {"\xC2\xA0\xE2\x80\xA8 a  b\t\xE3\x80\x80", "a  b", 2},  // no-break space, line separator, ideographic space
      {" \t\r\n", "", 0},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", 2},
      // A space with a combining mark is one whitespace character: the mark splits, not joins.
      {"a \xCC\x81" "b", "a \xCC\x81" "b", 2},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_whitespace_and_newlines(c.text), c.trimmed) << c.text;
    // Words are counted on the untrimmed text, so surrounding whitespace never changes the count.
    EXPECT_EQ(transcript_word_count(c.text), c.words) << c.text;
  }
}

// A clock that answers the given readings in turn.
std::vector<uint64_t> readings;
// Index of the next reading; each test that uses the fake clock resets it.
size_t reading = 0;
// at() throws std::out_of_range when the reader reads the clock more often than readings were
// given.
uint64_t fake_clock() { return readings.at(reading++); }

// A result with its text and its audio time range as start and duration.
speech::TranscriptionResult result(std::string text, MediaTime start, MediaTime duration) {
  return {std::move(text), {start, duration}};
}

TEST(ResultCollection, ReaderTurnsResultsWithTextIntoTimedSegments) {
  speech::TranscriptionResults results;
  // Whitespace only: no segment, but it still sets the first-result time.
  results.yield(result("  \n", MediaTime::make(0, 1000), MediaTime::make(10, 1000)));
  results.yield(result(" hello\n", MediaTime::make(0, 1000), MediaTime::make(480, 1000)));
  results.yield(result("big world", MediaTime::make(19'995, 10'000), MediaTime::invalid()));
  results.finish();
  // One reading per result and one at the end, each counted from the start of 1,000: 2,999,999 ns
  // gives 2 ms first, 12,345,678 ns gives 12 ms finished.
  readings = {1'000 + 2'999'999, 1'000 + 9'000'000, 1'000 + 9'500'000, 1'000 + 12'345'678};
  reading = 0;
  BridgeResultState state;
  auto segments = collect_transcriber_segments(results, 1'000, state, &fake_clock);
  ASSERT_TRUE(segments.ok()) << segments.error();
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].text, "hello");
  EXPECT_EQ((*segments)[0].duration_ms, 480u);
  EXPECT_EQ((*segments)[1].text, "big world");
  // 19,995/10,000 s rounds to 2000 ms; the invalid duration becomes 0.
  EXPECT_EQ((*segments)[1].start_ms, 2000u);
  EXPECT_EQ((*segments)[1].duration_ms, 0u);
  EXPECT_EQ(state.first_result_elapsed_ms(), 2u);  // the whitespace result counts as the first
  EXPECT_EQ(state.finished_elapsed_ms(), 12u);

  const BridgeTranscriptionResponse r = make_success_response("speech-transcriber", "en-US", false, "installed",
                                                              "installed", std::move(*segments), 2, 12);
  EXPECT_EQ(r.transcript, "hello big world");
  // "hello big world" is three words across the two segments.
  EXPECT_EQ(r.word_count, 3u);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_FALSE(r.error.has_value());
}

TEST(ResultCollection, FailedResultsFailTheReader) {
  speech::TranscriptionResults results;
  // A result arrives before the failure; the reader still returns only the error, not the partial
  // segments.
  results.yield(result("kept?", MediaTime::make(0, 1000), MediaTime::make(1, 1000)));
  results.finish("The analysis failed.");
  BridgeResultState state;
  auto segments = collect_transcriber_segments(results, 0, state);
  ASSERT_FALSE(segments.ok());
  EXPECT_EQ(segments.error(), "The analysis failed.");
  // The end was never reached, so the finish time keeps its initial 0.
  EXPECT_EQ(state.finished_elapsed_ms(), 0u);
}

TEST(ResultCollection, SuccessAnswerWithoutResultsCarriesTheNoteAndError) {
  const BridgeTranscriptionResponse r =
      make_success_response("dictation-transcriber", "en-US", true, "supported", "downloading", {}, std::nullopt, 42);
  const auto encoded = encode_transcription_response(r);
  ASSERT_TRUE(encoded.ok());
  // No firstResultElapsedMs key appears when that timing is none.
  EXPECT_EQ(*encoded,
            R"({"kind":"transcription","schemaVersion":1,"moduleId":"dictation-transcriber","locale":"en-US",)"
            R"("ensureAssets":true,"osVersion":")" + operating_system_version_text() +
                R"(","runtimeSupported":true,"assetStatusBefore":"supported","assetStatusAfter":"downloading",)"
                R"("totalElapsedMs":42,"transcript":"","wordCount":0,"segments":[],)"
                R"("notes":["Analyzer completed without emitting transcription results."],)"
                R"("error":"No transcription results emitted"})");
  // Reading the encoding back with the worker's reader checks that the answer is one the worker
  // accepts.
  auto read = apple_speech_worker::read_apple_speech_transcription_result(
      {reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size()});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->runtime_supported);
}

TEST(ResultCollection, AssetStatusNames) {
  EXPECT_EQ(asset_status_name(speech::AssetStatus::unsupported), "unsupported");
  EXPECT_EQ(asset_status_name(speech::AssetStatus::supported), "supported");
  EXPECT_EQ(asset_status_name(speech::AssetStatus::downloading), "downloading");
  EXPECT_EQ(asset_status_name(speech::AssetStatus::installed), "installed");
  EXPECT_EQ(asset_status_name(static_cast<speech::AssetStatus>(7)), "unknown");
  EXPECT_FALSE(running_system_at_least(11, 0, 0));  // no framework library in this program
}

TEST(AnalyzerInput, FormatsMatchOnlyWhenAllFourAgree) {
  const speech::AudioFormat source = *speech::AudioFormat::standard(16'000, 1);
  // Returns a copy of the source with one field changed.
  auto with = [&](auto change) {
    speech::AudioFormat f = source;
    change(f);
    return f;
  };
  EXPECT_TRUE(audio_formats_match(source, source));
  EXPECT_FALSE(audio_formats_match(source, with([](auto& f) { f.interleaved = true; })));
  EXPECT_FALSE(audio_formats_match(source, with([](auto& f) { f.channel_count = 2; })));
  EXPECT_FALSE(audio_formats_match(source, with([](auto& f) { f.common_format = speech::CommonFormat::int16; })));
  // Rates are compared exactly, so a millionth of a hertz is enough to differ.
  EXPECT_FALSE(audio_formats_match(source, with([](auto& f) { f.sample_rate = 16'000.000001; })));
  const auto nan = with([](auto& f) { f.sample_rate = std::nan(""); });
  // NaN never equals itself, so a NaN-rate format does not even match itself.
  EXPECT_FALSE(audio_formats_match(nan, nan));
}

TEST(AnalyzerInput, CapacityAndTimescale) {
  // 48,000/16,000 × 16,000 is 48,000 plus one of slack; 8,000/16,000 × 16,001 is 8,000.5, rounded
  // up to 8,001, plus one; 500 × 9,600,000 is 4.8e9, beyond 32 bits; a source rate of 0 gives
  // none.
  EXPECT_EQ(converted_frame_capacity(48'000, 16'000, 16'000), 48'001u);
  EXPECT_EQ(converted_frame_capacity(8'000, 16'000, 16'001), 8'002u);
  EXPECT_EQ(converted_frame_capacity(16'000, 16'000, 9'600'000), 9'600'001u);
  EXPECT_EQ(converted_frame_capacity(8e6, 16'000, 9'600'000), std::nullopt);
  EXPECT_EQ(converted_frame_capacity(16'000, 0, 1), std::nullopt);

  // 22,050.5 rounds away from zero to 22,051; 0.4 rounds to 0 and NaN gives 1, both lifted to the
  // minimum; 1e12 is clamped to the 32-bit maximum.
  EXPECT_EQ(analyzer_timescale(44'100), 44'100);
  EXPECT_EQ(analyzer_timescale(22'050.5), 22'051);
  EXPECT_EQ(analyzer_timescale(0.4), 1);
  EXPECT_EQ(analyzer_timescale(std::nan("")), 1);
  EXPECT_EQ(analyzer_timescale(1e12), std::numeric_limits<int32_t>::max());
}

TEST(AnalyzerInput, InputBlockHandsTheSourceOverOnce) {
  auto source = speech::PcmBuffer::make(*speech::AudioFormat::standard(16'000, 1), 4);
  auto handed_over = std::make_shared<bool>(false);
  speech::ConverterInputBlock block = converter_input_block(source, handed_over);
  speech::ConverterInputStatus status = speech::ConverterInputStatus::noDataNow;
  // The first call hands over the source whatever frame count is asked, here 1, and sets the
  // shared flag.
  EXPECT_EQ(block(1, &status), source);
  EXPECT_EQ(status, speech::ConverterInputStatus::haveData);
  EXPECT_TRUE(*handed_over);
  // Every later call, even one asking for 4096 frames, gets null and the end of the stream.
  for (int call = 2; call <= 3; ++call) {
    status = speech::ConverterInputStatus::haveData;
    EXPECT_EQ(block(4096, &status), nullptr);
    EXPECT_EQ(status, speech::ConverterInputStatus::endOfStream);
  }
}

}  // namespace
}  // namespace pellora::speech_bridge
