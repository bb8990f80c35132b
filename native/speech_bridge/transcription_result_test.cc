/*
 * Drives both readers over JSON built from one complete sample answer. result_json assembles the
 * sample with its two optional members and an extra tail spliced in. replaced swaps one substring,
 * so each table case differs from the sample by a single change. The acceptance table pairs each
 * text with whether it must parse. The other tests check the values read in object and positional
 * array form, exact array lengths, and the lone-segment reader.
 */
#include "native/speech_bridge/transcription_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::apple_speech_worker {
namespace {

// The span borrows the string's bytes, so it is only used within the expression holding the
// string.
std::span<const uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A complete result; `first` and `error` are spliced in as the optional members (with their commas).
std::string result_json(const std::string& first = R"("firstResultElapsedMs":250,)",
                        const std::string& error = R"(,"error":null)", const std::string& extra = "") {
  // The first-result member sits before "transcript" and so carries a trailing comma, while the
  // error and extra members follow "notes" and carry a leading one.
  return R"({"kind":"transcription","schemaVersion":1,"moduleId":"speech-transcriber","locale":"en-US",)"
         R"("ensureAssets":false,"osVersion":"Version 26.0","runtimeSupported":true,)"
         R"("assetStatusBefore":"installed","assetStatusAfter":"installed","totalElapsedMs":1200,)" +
         first + R"("transcript":"hello world","wordCount":2,)" +
         R"("segments":[{"startMs":0,"durationMs":480,"text":"hello"},{"startMs":500,"durationMs":400,"text":"world"}],)"
         R"("notes":["n"])" +
         error + extra + "}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced, and a missing pattern makes find return npos, so
  // replace throws std::out_of_range.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(TranscriptionResult, AcceptanceTable) {
  const std::string base = result_json();
  // The accepted cases cover absent and null optionals, unknown nested keys, surrounding
  // whitespace, an empty transcript, empty lists, escapes and a segment in array form. The refused
  // cases include repeated keys, negative or fractional counts (even 2.0), and 4294967296 (2^32)
  // and 18446744073709551616 (2^64), each one past its field's range. Also refused are a missing
  // or null required member, wrong types, a bad list item, a lone surrogate, and trailing data
  // such as a second object or a NUL byte.
  const std::vector<std::pair<std::string, bool>> cases = {
      {base, true},
      {result_json("", ""), true},                                               // both optional absent
      {result_json(R"("firstResultElapsedMs":null,)", R"(,"error":null)"), true},  // both null
      {result_json("", R"j(,"error":"unsupportedRuntime(\"x\")")j"), true},
      {result_json("", "", R"(,"extra":{"deep":[[{"x":null}],-1.5e3]})"), true},
      {" \n\t\r" + base + " \n\t\r", true},
      {replaced(base, R"("transcript":"hello world")", R"("transcript":"")"), true},
      {replaced(replaced(base, R"({"startMs":0,"durationMs":480,"text":"hello"},{"startMs":500,"durationMs":400,"text":"world"})", ""),
                R"(["n"])", "[]"),
       true},
      {replaced(base, R"("text":"hello")", R"("text":"h\u00e9llo \/ \ud83d\ude00")"), true},
      // segment in its array form
      {replaced(base, R"({"startMs":0,"durationMs":480,"text":"hello"})", R"([0,480,"hello"])"), true},

      {result_json("", "", R"(,"kind":"transcription")"), false},  // a known key twice
      {result_json("", "", R"(,"extra":1,"extra":2)"), false},   // an unknown key twice
      {replaced(base, R"("durationMs":480,)", ""), false},
      {replaced(base, R"("wordCount":2)", R"("wordCount":-1)"), false},
      {replaced(base, R"("wordCount":2)", R"("wordCount":1.5)"), false},
      {replaced(base, R"("wordCount":2)", R"("wordCount":2.0)"), false},
      {replaced(base, R"("schemaVersion":1)", R"("schemaVersion":4294967296)"), false},
      {replaced(base, R"("totalElapsedMs":1200)", R"("totalElapsedMs":18446744073709551616)"), false},
      {replaced(base, R"("transcript":"hello world",)", ""), false},
      {replaced(base, R"("transcript":"hello world")", R"("transcript":null)"), false},
      {replaced(base, R"("runtimeSupported":true)", R"("runtimeSupported":"true")"), false},
      {replaced(base, R"(["n"])", R"(["n",1])"), false},
      {replaced(base, R"("segments":[)", R"("segments":[null,)"), false},
      {replaced(base, R"("text":"hello")", R"("text":"\ud800")"), false},
      {replaced(base, R"("error":null)", R"("error":3)"), false},
      {replaced(base, R"("startMs":0,)", R"("startMs":0,"startMs":0,)"), false},  // twice inside a segment
      {base + "{}", false},
      {base + std::string(1, '\0'), false},
      {"[]", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    auto result = read_apple_speech_transcription_result(bytes(text));
    // On failure the message shows the input and the reader's error, so a wrong verdict can be
    // traced to its case.
    EXPECT_EQ(result.ok(), valid) << text << (result.ok() ? "" : "\n" + result.error());
  }
}

TEST(TranscriptionResult, ReadsValuesInBothForms) {
  auto object = read_apple_speech_transcription_result(bytes(result_json()));
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->module_id, "speech-transcriber");
  EXPECT_EQ(object->first_result_elapsed_ms, std::optional<uint64_t>(250));
  EXPECT_EQ(object->error, std::nullopt);
  ASSERT_EQ(object->segments.size(), 2u);
  EXPECT_EQ(object->segments[1].start_ms, 500u);
  EXPECT_EQ(object->segments[1].text, "world");

  // Position 11 is null for firstResultElapsedMs and the last value "e" is the error, giving
  // sixteen values in field order.
  const std::string array16 =
      R"(["transcription",1,"dictation-transcriber","de-DE",true,"v",false,"unknown","unknown",0,null,"",0,[],[],"e"])";
  auto array = read_apple_speech_transcription_result(bytes(array16));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->module_id, "dictation-transcriber");
  EXPECT_EQ(array->first_result_elapsed_ms, std::nullopt);
  EXPECT_EQ(array->error, std::optional<std::string>("e"));

  // All sixteen values are needed, and no more.
  const std::string array15 = array16.substr(0, array16.rfind(',')) + "]";
  const std::string array17 = array16.substr(0, array16.size() - 1) + ",null]";
  // array15 drops the trailing "e" by cutting at the last comma and array17 adds a seventeenth
  // null. Both are refused, so even the optional members need their slots in array form.
  EXPECT_FALSE(read_apple_speech_transcription_result(bytes(array15)).ok());
  EXPECT_FALSE(read_apple_speech_transcription_result(bytes(array17)).ok());
}

// In object form the key order is free, but the array form needs exactly three values, and a null
// text is refused.
TEST(TranscriptionResult, SegmentReader) {
  EXPECT_TRUE(read_apple_speech_transcript_segment(bytes(R"({"text":"a","durationMs":1,"startMs":0})")).ok());
  EXPECT_TRUE(read_apple_speech_transcript_segment(bytes(R"([0,1,"a"])")).ok());
  EXPECT_FALSE(read_apple_speech_transcript_segment(bytes(R"([0,1])")).ok());
  EXPECT_FALSE(read_apple_speech_transcript_segment(bytes(R"([0,1,"a",2])")).ok());
  EXPECT_FALSE(read_apple_speech_transcript_segment(bytes(R"({"startMs":0,"durationMs":1,"text":null})")).ok());
}

}  // namespace
}  // namespace pellora::apple_speech_worker
