/*
 * Checks the bridge's C entry points and its inner steps without a speech framework loaded:
 * argument refusals, the exact failure answer, the symbol probe, response encoding and the thread
 * runner. Symbol lookups are passed in as plain functions, so each test decides which framework
 * names resolve. Every answer buffer is read into a string and handed back through the free entry
 * before it is checked. The worker's own reader then parses it, to prove the writer and the reader
 * agree.
 */
#include "native/speech_bridge/speech_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "native/speech_bridge/transcription_result.h"
#include "native/speech_bridge/bridge_entry.h"
#include "native/speech_bridge/bridge_error.h"
#include "native/speech_bridge/bridge_limits.h"
#include "native/speech_bridge/speech_framework_symbols.h"
#include "native/speech_bridge/transcription_runner.h"

namespace pellora::speech_bridge {
namespace {

// Resolves nothing, so the probe fails on its first name and transcribe_pcm answers on the calling
// thread with the types-unavailable failure.
void* no_symbols(const char*) { return nullptr; }
// Resolves every name to a non-null address (its own), so the probe passes and the call goes on to
// the runner.
void* every_symbol(const char*) { return reinterpret_cast<void*>(&every_symbol); }

// The bytes of a bridge answer, handed back to the bridge.
std::string take_answer(uint8_t* buffer, intptr_t length) {
  // Copied before the free, since the free zero-fills the buffer and releases it.
  std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
  pellora_apple_speech_free_response(buffer, length);
  return text;
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The exact JSON of a failure answer as the bridge writes it: elapsed time 0, asset statuses
// unknown, an empty transcript and empty lists, and no firstResultElapsedMs key. `error` is
// inserted as text that is already escaped for JSON.
std::string failure_answer(const std::string& module, const std::string& locale, bool ensure,
                           const std::string& error) {
  return R"({"kind":"transcription","schemaVersion":1,"moduleId":")" + module + R"(","locale":")" + locale +
         R"(","ensureAssets":)" + (ensure ? "true" : "false") + R"(,"osVersion":")" +
         operating_system_version_text() +
         R"(","runtimeSupported":false,"assetStatusBefore":"unknown","assetStatusAfter":"unknown",)"
         R"("totalElapsedMs":0,"transcript":"","wordCount":0,"segments":[],"notes":[],"error":")" +
         error + R"("})";
}

// The types-unavailable error text, with its inner quotes escaped as they appear inside the JSON
// string.
const std::string TYPES_UNAVAILABLE_JSON = R"(unsupportedRuntime(\"SpeechAnalyzer types are unavailable on this device.\"))";

// Builds a float from an exact bit pattern, so the test picks the sign and payload of each NaN
// exactly.
float from_bits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

TEST(SpeechBridge, RefusedArgumentsAnswerNullAndLeaveTheOutLengthAlone) {
  const std::vector<float> one = {0.25f};
  struct Case {
    const char* name;
    const float* samples;
    intptr_t count;
    const char* mode;
    std::string locale;
    bool null_locale = false;
    bool null_out = false;
    std::vector<float> buffer = {};  // used instead of `samples` when not empty
  };
  // One byte over the accepted maximum of 256; the accepted cases take exactly 256.
  const std::string long_locale(257, 'a');
  const std::string ill_formed_locale = std::string(254, 'a') + "\xFF";  // U+FFFD makes it 257 bytes
  const Case cases[] = {
      {"null samples", nullptr, 1, "speech", "en-US"},
      {"count 0", one.data(), 0, "speech", "en-US"},
      {"negative count", one.data(), -1, "speech", "en-US"},
      // Refused before a sample is read: the buffer holds only one.
      {"count over the limit", one.data(), 9'600'001, "speech", "en-US"},
      {"null mode", one.data(), 1, nullptr, "en-US"},
      {"null locale", one.data(), 1, "speech", "", true},
      {"null out length", one.data(), 1, "speech", "en-US", false, true},
      {"mode in capitals", one.data(), 1, "Speech", "en-US"},
      {"mode with a trailing space", one.data(), 1, "speech ", "en-US"},
      {"mode with a leading space", one.data(), 1, " dictation", "en-US"},
      {"empty mode", one.data(), 1, "", "en-US"},
      {"empty locale", one.data(), 1, "speech", ""},
      {"locale of 257 bytes", one.data(), 1, "speech", long_locale},
      {"ill-formed byte counted as three", one.data(), 1, "speech", ill_formed_locale},
      {"positive infinity", nullptr, 3, "speech", "en-US", false, false,
       {0.0f, std::numeric_limits<float>::infinity(), 1.0f}},
      {"negative infinity", nullptr, 2, "speech", "en-US", false, false,
       {0.0f, -std::numeric_limits<float>::infinity()}},
      {"quiet NaN", nullptr, 1, "speech", "en-US", false, false, {from_bits(0x7FC00000)}},
      {"negative signalling NaN last", nullptr, 3, "speech", "en-US", false, false,
       {1.0f, 2.0f, from_bits(0xFF800001)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -7 is a sentinel: any write to *out_length on a refused call shows up as a changed value.
    intptr_t out_length = -7;
    const float* samples = c.buffer.empty() ? c.samples : c.buffer.data();
    uint8_t* answer = transcribe_pcm(samples, c.count, c.mode, c.null_locale ? nullptr : c.locale.c_str(), 1,
                                     c.null_out ? nullptr : &out_length, &no_symbols);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(out_length, -7);
    // Only reached when a refusal did not happen; handing the buffer back keeps one failed case
    // from leaking into the next.
    if (answer != nullptr) pellora_apple_speech_free_response(answer, out_length);
  }
}

TEST(SpeechBridge, AcceptedArgumentsAnswerWithoutTheFramework) {
  // Largest finite, subnormal and negative zero all pass, because is_non_finite refuses only an
  // all-ones exponent, and none of these has one.
  const std::vector<float> edge_samples = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                           std::numeric_limits<float>::denorm_min(), -0.0f};
  // Exactly the sample limit, one below the refused 9,600,001; at the 16 kHz rate this is 600 s of
  // audio.
  const std::vector<float> longest(9'600'000, 0.5f);
  struct Case {
    const char* name;
    const std::vector<float>* samples;
    std::string mode;
    std::string locale;
    int32_t ensure;
    std::string expected_locale;
    bool expected_ensure;
  };
  // 253 bytes, plus one byte replaced by the three bytes of U+FFFD, come to 256, the longest
  // locale accepted; the refusal case starts from 254 and reaches 257.
  const std::string ill_formed = std::string(253, 'a') + "\xFF";
  // ensure_assets is true only for exactly 1: the cases with 0, 2 and -1 all expect false.
  const Case cases[] = {
      {"largest finite, subnormal and negative zero", &edge_samples, "speech", "en-US", 1, "en-US", true},
      {"the most samples", &longest, "dictation", "de-DE", 0, "de-DE", false},
      {"locale of 256 bytes", &edge_samples, "speech", std::string(256, 'a'), 2, std::string(256, 'a'), false},
      {"ill-formed byte replaced", &edge_samples, "speech", ill_formed, -1,
       std::string(253, 'a') + "\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    intptr_t out_length = -7;
    uint8_t* buffer = transcribe_pcm(c.samples->data(), static_cast<intptr_t>(c.samples->size()), c.mode.c_str(),
                                     c.locale.c_str(), c.ensure, &out_length, &no_symbols);
    ASSERT_NE(buffer, nullptr);
    const std::string answer = take_answer(buffer, out_length);
    auto read = apple_speech_worker::read_apple_speech_transcription_result(bytes_of(answer));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->locale, c.expected_locale);
    EXPECT_EQ(read->ensure_assets, c.expected_ensure);
    // The module id is the mode with "-transcriber" appended, so it also shows which mode reached
    // the answer.
    EXPECT_EQ(read->module_id, c.mode + "-transcriber");
    EXPECT_FALSE(read->runtime_supported);
  }
}

TEST(SpeechBridge, FailureAnswerWithoutTheFrameworkIsExact) {
  const std::vector<float> samples = {0.0f, 0.5f};
  struct Case {
    const char* mode;
    int32_t ensure;
    std::string expected;
  };
  const Case cases[] = {
      {"speech", 1, failure_answer("speech-transcriber", "en-US", true, TYPES_UNAVAILABLE_JSON)},
      {"dictation", 0, failure_answer("dictation-transcriber", "en-US", false, TYPES_UNAVAILABLE_JSON)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    intptr_t out_length = 0;
    // The real entry: no speech framework is loaded into this test.
    uint8_t* buffer = pellora_apple_speech_transcribe_pcm(samples.data(), 2, c.mode, "en-US", c.ensure, &out_length);
    ASSERT_NE(buffer, nullptr);
    const std::string answer = take_answer(buffer, out_length);
    EXPECT_EQ(answer, c.expected);
    // The length written matches the answer exactly, since there is no terminator to count.
    EXPECT_EQ(static_cast<size_t>(out_length), c.expected.size());

    auto read = apple_speech_worker::read_apple_speech_transcription_result(bytes_of(answer));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->error, "unsupportedRuntime(\"SpeechAnalyzer types are unavailable on this device.\")");
    // The failure answer has no firstResultElapsedMs key, and the reader maps its absence to an
    // empty optional.
    EXPECT_FALSE(read->first_result_elapsed_ms.has_value());
  }
  EXPECT_FALSE(operating_system_version_text().empty());
}

TEST(SpeechBridge, ErrorTextualForm) {
  const std::string conversion = bridge_error_text(AUDIO_CONVERSION_FAILED);
  EXPECT_EQ(conversion, "speechFailure(\"Apple Speech audio conversion failed.\")");
  // 54 is the length of the text above with its two quote characters included, so nothing is
  // appended to it.
  EXPECT_EQ(conversion.size(), 54u);
  EXPECT_EQ(bridge_error_text(UNKNOWN_MODE), "invalidInput(\"Unknown Apple Speech mode.\")");
}

// Answers for every name but the one at `missing` (1-based; 0: none missing) and notes what was asked.
std::vector<std::string> asked;
// Shared between the lookup and the test because SymbolLookup is a plain function pointer and
// cannot carry state.
size_t missing = 0;
void* lookup_all_but_missing(const char* name) {
  asked.emplace_back(name);
  // The count is taken after the push, so it equals the 1-based position of this name; with
  // missing 0 it never matches, since the count is at least 1.
  return asked.size() == missing ? nullptr : reinterpret_cast<void*>(&lookup_all_but_missing);
}

TEST(SpeechBridge, ProbeAsksInOrderAndStopsAtTheFirstMissingItem) {
  const std::vector<std::string> all(REQUIRED_SPEECH_SYMBOLS.begin(), REQUIRED_SPEECH_SYMBOLS.end());
  struct Case {
    size_t missing;
    bool present;
    size_t asked;
  };
  // With nothing missing, all nine names are asked. With the ninth missing, all nine are still
  // asked and the probe fails. With the third missing, it stops after three, which shows the probe
  // returns at the first null.
  for (const Case& c : {Case{0, true, 9}, Case{9, false, 9}, Case{3, false, 3}}) {
    SCOPED_TRACE(c.missing);
    asked.clear();
    missing = c.missing;
    EXPECT_EQ(speech_framework_types_present(&lookup_all_but_missing), c.present);
    EXPECT_EQ(asked, std::vector<std::string>(all.begin(), all.begin() + static_cast<ptrdiff_t>(c.asked)));
  }
  EXPECT_EQ(all.back(), "SpeechTranscriber_SpeechModule_conformance");
  EXPECT_FALSE(speech_framework_types_present(&lookup_loaded_symbol));
}

TEST(SpeechBridge, TypesPresentWithoutTheSystemVersionAnswerThatTheSystemIsTooOld) {
  // The nine names resolve, but no framework library is loaded to stand for macOS 26.
  const std::vector<float> samples = {0.5f};
  intptr_t out_length = 0;
  uint8_t* buffer = transcribe_pcm(samples.data(), 1, "dictation", "en-GB", 1, &out_length, &every_symbol);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(take_answer(buffer, out_length),
            failure_answer("dictation-transcriber", "en-GB", true,
                           R"(unsupportedRuntime(\"SpeechAnalyzer APIs require macOS 26.0 or newer at runtime.\"))"));
}

// A complete successful response: every field set, quotes and a newline in the text to exercise
// escaping, and one segment with zero duration.
BridgeTranscriptionResponse success_response() {
  BridgeTranscriptionResponse r;
  r.module_id = "speech-transcriber";
  r.locale = "en-US";
  r.ensure_assets = true;
  r.os_version = "Linux 6.1";
  r.runtime_supported = true;
  r.asset_status_before = "supported";
  r.asset_status_after = "installed";
  r.total_elapsed_ms = 1500;
  r.first_result_elapsed_ms = 120;
  r.transcript = "hello \"big\"\nworld";
  r.word_count = 3;
  r.segments = {{0, 480, "hello \"big\""}, {1999, 0, "world"}};
  return r;
}

// Fields come out in a fixed record order; the absent error is left out, while the empty notes
// list is still written.
TEST(SpeechBridge, ResponseEncodingKeepsTheRecordOrderAndLeavesOutAbsentValues) {
  const auto encoded = encode_transcription_response(success_response());
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  EXPECT_EQ(*encoded,
            R"({"kind":"transcription","schemaVersion":1,"moduleId":"speech-transcriber","locale":"en-US",)"
            R"("ensureAssets":true,"osVersion":"Linux 6.1","runtimeSupported":true,"assetStatusBefore":"supported",)"
            R"("assetStatusAfter":"installed","totalElapsedMs":1500,"firstResultElapsedMs":120,)"
            R"("transcript":"hello \"big\"\nworld","wordCount":3,"segments":[{"startMs":0,"durationMs":480,)"
            R"("text":"hello \"big\""},{"startMs":1999,"durationMs":0,"text":"world"}],"notes":[]})");
  EXPECT_TRUE(apple_speech_worker::read_apple_speech_transcription_result(bytes_of(*encoded)).ok());

  BridgeTranscriptionResponse bad = success_response();
  // A lead byte with no continuation byte is ill-formed UTF-8, and encoding refuses it rather than
  // repairing it.
  bad.segments[1].text = "w\xC3";
  EXPECT_FALSE(encode_transcription_response(bad).ok());
}

// Recognitions for the runner: each notes the thread it ran on.
std::thread::id recognition_thread;
// Sets word_count from the sample count, so a word count of 4 in the answer shows the runner
// passed the same samples through.
Result<BridgeTranscriptionResponse> succeeds(const std::vector<float>& samples, std::string_view, std::string_view,
                                             bool) {
  recognition_thread = std::this_thread::get_id();
  BridgeTranscriptionResponse r = success_response();
  r.word_count = samples.size();
  return r;
}
Result<BridgeTranscriptionResponse> fails(const std::vector<float>&, std::string_view, std::string_view, bool) {
  recognition_thread = std::this_thread::get_id();
  return make_error(bridge_error_text(NO_COMPATIBLE_AUDIO_FORMAT));
}
// Throws instead of returning, to show the runner turns an allocation failure on its thread into a
// failure answer.
Result<BridgeTranscriptionResponse> runs_out_of_memory(const std::vector<float>&, std::string_view, std::string_view,
                                                      bool) {
  recognition_thread = std::this_thread::get_id();
  throw std::bad_alloc();
}
// Returns a success whose transcript is not UTF-8, so encoding fails and the runner has no answer
// to give.
Result<BridgeTranscriptionResponse> unencodable(const std::vector<float>&, std::string_view, std::string_view, bool) {
  recognition_thread = std::this_thread::get_id();
  BridgeTranscriptionResponse r = success_response();
  r.transcript = "\xFF";
  return r;
}

TEST(SpeechBridge, RunnerHandsOverOneAnswerFromAnotherThread) {
  auto samples = std::make_shared<const std::vector<float>>(4, 0.0f);
  BridgeTranscriptionResponse expected = success_response();
  expected.word_count = 4;
  struct Case {
    const char* name;
    Recognition recognition;
    std::optional<std::string> answer;
  };
  // A recognition error becomes a failure answer with its text as the error. A thrown bad_alloc
  // becomes one with the out-of-memory text. An unencodable success gives no answer at all.
  const Case cases[] = {
      {"success", &succeeds, *encode_transcription_response(expected)},
      {"failure", &fails,
       failure_answer("speech-transcriber", "fr-FR", false,
                      R"(speechFailure(\"No compatible audio format is available for the selected modules.\"))")},
      {"out of memory", &runs_out_of_memory,
       failure_answer("speech-transcriber", "fr-FR", false, "The speech framework ran out of memory.")},
      {"answer that cannot be encoded", &unencodable, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset to the test's own thread before each case, so the check after the call shows the
    // recognition ran elsewhere rather than keeping a value from the previous case.
    recognition_thread = std::this_thread::get_id();
    EXPECT_EQ(run_transcription_synchronously(samples, "speech", "fr-FR", false, c.recognition), c.answer);
    EXPECT_NE(recognition_thread, std::this_thread::get_id());
  }
}

TEST(SpeechBridge, FreeIgnoresNullAndEmptyBuffers) {
  uint8_t byte = 42;
  pellora_apple_speech_free_response(nullptr, 10);
  // A real stack byte, so any zero-fill or release would show; zero and negative lengths must not
  // touch it.
  pellora_apple_speech_free_response(&byte, 0);
  pellora_apple_speech_free_response(&byte, -1);
  EXPECT_EQ(byte, 42);
}

}  // namespace
}  // namespace pellora::speech_bridge
