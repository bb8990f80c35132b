/*
 * Drives process_speech_request through both of its paths against the bridge functions in
 * fake_speech_bridge, which record what they receive and answer whatever a test sets. Frames come
 * from speech_frames.h, so each test controls the metadata and the sample bits directly. The
 * fake's state is one process-wide object, reset before and after each test and inside loops, so
 * counters such as transcribe_calls and free_calls count the calls of a single request. The tests
 * cover the echo receipt, the arguments the bridge sees, the byte-for-byte copy and hand-back of
 * answers, the response bounds, and refusals that must not reach the bridge.
 */
#include "core/apple_speech_worker/speech_request_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>

#include "core/apple_speech_worker/testing/fake_speech_bridge.h"
#include "core/apple_speech_worker/testing/speech_frames.h"

namespace pellora::apple_speech_worker {
namespace {

using testing::fake_speech_bridge;

// Copies of the processor's error texts, so a test fails if a message changes.
constexpr char BOUNDED_TEXT[] = "Apple Speech bridge returned an invalid bounded response";
constexpr char INVALID_RESPONSE_TEXT[] = "Apple Speech bridge response was invalid";

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A valid result whose bytes are deliberately not what a re-encoding would give: escapes,
// whitespace, and members out of the declared order.
const std::string VALID_RESULT =
    "{ \"transcript\" : \"caf\\u00e9 \\/ done\", \"kind\":\"transcription\",\"schemaVersion\":1,"
    "\"moduleId\":\"speech-transcriber\",\"locale\":\"en-US\",\"ensureAssets\":false,\"osVersion\":\"26.0\","
    "\"runtimeSupported\":false,\"assetStatusBefore\":\"unknown\",\"assetStatusAfter\":\"unknown\","
    "\"totalElapsedMs\":0,\"wordCount\":0,\"segments\":[],\"notes\":[],"
    "\"error\":\"unsupportedRuntime(\\\"SpeechAnalyzer types are unavailable on this device.\\\")\"}\n";

class SpeechRequestProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_fake_speech_bridge(); }
  void TearDown() override { testing::reset_fake_speech_bridge(); }

  // Defaults to one sample and metadata_json's speech mode, en-US locale and ensureAssets false;
  // extra is spliced into the metadata object.
  static std::vector<uint8_t> request(std::string_view extra = "", std::vector<uint32_t> samples = {0x3f800000}) {
    return speech_frame(metadata_json(samples.size(), extra), samples);
  }
};

TEST_F(SpeechRequestProcessorTest, EchoAnswersTheReceiptWithoutTheBridge) {
  const std::string expected =
      R"({"kind":"transport-acceptance","schemaVersion":1,"sampleCount":1,"checksum":"4d25767f9dce13f5",)"
      R"("runtimeSupported":false})";
  // The checksum depends on the samples only, not on mode, locale or the assets flag.
  const std::vector<std::string> metadata = {
      metadata_json(1, R"(,"transportAcceptanceEcho":true)"),
      R"({"schemaVersion":1,"mode":{"dictation":null},"locale":"","ensureAssets":true,"sampleRateHz":16000,)"
      R"("sampleCount":1,"transportAcceptanceEcho":true})",
  };
  for (const auto& m : metadata) {
    // Both frames carry one sample of all-zero bits, so the receipt must be identical even though
    // mode, locale and the assets flag differ.
    auto response = process_speech_request(speech_frame(m, {0}));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(std::string(response->begin(), response->end()), expected);
  }
  // The echo path returns before transcribe is reached, so the bridge is not called for either
  // frame.
  EXPECT_EQ(fake_speech_bridge().transcribe_calls, 0);
}

TEST_F(SpeechRequestProcessorTest, EchoChecksumCoversEverySampleByteInOrder) {
  // Returns the whole receipt; sampleCount is 3 in every call, so any difference comes from the
  // checksum.
  auto checksum = [](std::vector<uint32_t> samples) {
    auto response = process_speech_request(
        speech_frame(metadata_json(samples.size(), R"(,"transportAcceptanceEcho":true)"), samples));
    EXPECT_TRUE(response.ok());
    return std::string(response->begin(), response->end());
  };
  const std::string base = checksum({0x3f800000, 0x00000001, 0x80000000});
  EXPECT_NE(checksum({0x3f800001, 0x00000001, 0x80000000}), base);  // one bit of one sample
  EXPECT_NE(checksum({0x3f800000, 0x80000000, 0x00000001}), base);  // order
  // The same samples give the same receipt again, so the inequalities above are not noise.
  EXPECT_EQ(checksum({0x3f800000, 0x00000001, 0x80000000}), base);
}

TEST_F(SpeechRequestProcessorTest, PassesTheRequestToTheBridge) {
  auto& fake = fake_speech_bridge();
  fake.answer = bytes_of(VALID_RESULT);
  // Compared below with bit_cast, so each sample must reach the bridge with its exact bits, not
  // just an equal float value.
  const std::vector<uint32_t> samples = {0x3f800000, 0x80000000, 0x00000001};
  auto response = process_speech_request(speech_frame(
      R"({"schemaVersion":1,"mode":{"dictation":null},"locale":"pt-BR","ensureAssets":true,"sampleRateHz":16000,)"
      R"("sampleCount":3,"transportAcceptanceEcho":false})",
      samples));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(fake.transcribe_calls, 1);
  EXPECT_EQ(fake.sample_count, 3);
  ASSERT_EQ(fake.samples.size(), 3u);
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(fake.samples[i]), samples[i]);
  // The mode object {"dictation":null} arrives as the C text dictation, and ensureAssets true
  // arrives as 1.
  EXPECT_EQ(fake.mode, "dictation");
  EXPECT_EQ(fake.locale, "pt-BR");
  EXPECT_EQ(fake.ensure_assets, 1);
  // The processor sets out_length to 0 before the call.
  EXPECT_EQ(fake.out_length_on_entry, 0);

  // Reset assigns into the same static object, so the fake reference above stays valid.
  testing::reset_fake_speech_bridge();
  fake.answer = bytes_of(VALID_RESULT);
  // The default request, with speech mode and ensureAssets false, which must become 0.
  ASSERT_TRUE(process_speech_request(request()).ok());
  EXPECT_EQ(fake.mode, "speech");
  EXPECT_EQ(fake.ensure_assets, 0);
}

TEST_F(SpeechRequestProcessorTest, ValidAnswerIsReturnedByteForByteAndHandedBack) {
  auto& fake = fake_speech_bridge();
  fake.answer = bytes_of(VALID_RESULT);
  auto response = process_speech_request(request());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(*response, bytes_of(VALID_RESULT));
  EXPECT_EQ(fake.free_calls, 1);
  // The hand-back must use the exact pointer the bridge returned, together with its reported
  // length.
  EXPECT_TRUE(fake.freed_own_buffer);
  EXPECT_EQ(fake.freed_length, static_cast<intptr_t>(VALID_RESULT.size()));
  // The bridge wiped its buffer on hand-back; the response is a copy.
  EXPECT_TRUE(std::all_of(fake.buffer.begin(), fake.buffer.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(SpeechRequestProcessorTest, AnswerBounds) {
  // A valid result padded to exactly the bound with trailing whitespace, and one byte more.
  std::string largest = VALID_RESULT;
  // 4,194,304 bytes is the upper bound of a bridge answer; the padding is whitespace after the
  // JSON value, which the reader accepts.
  largest.resize(4'194'304, ' ');
  std::string too_large = largest + " ";

  struct BoundCase {
    const char* name;
    std::optional<std::string> answer;
    std::optional<intptr_t> reported_length;
    const char* expected;  // nullptr: returned
    int expected_frees;
  };
  // The null case gets no hand-back because nothing was returned; an empty answer still comes in a
  // non-null buffer, and a negative reported length is refused before reading, but in both of
  // those cases the buffer is still handed back.
  const std::vector<BoundCase> cases = {
      {"null", std::nullopt, std::nullopt, BOUNDED_TEXT, 0},
      {"length 0", std::string(), std::nullopt, BOUNDED_TEXT, 1},
      {"negative length", VALID_RESULT, -1, BOUNDED_TEXT, 1},
      {"length 4194304", largest, std::nullopt, nullptr, 1},
      {"length 4194305", too_large, std::nullopt, BOUNDED_TEXT, 1},
  };
  for (const auto& c : cases) {
    testing::reset_fake_speech_bridge();
    auto& fake = fake_speech_bridge();
    if (c.answer) fake.answer = bytes_of(*c.answer);
    fake.reported_length = c.reported_length;
    auto response = process_speech_request(request());
    if (c.expected == nullptr) {
      ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
      EXPECT_EQ(response->size(), 4'194'304u) << c.name;
      EXPECT_TRUE(std::equal(response->begin(), response->end(), largest.begin())) << c.name;
    } else {
      ASSERT_FALSE(response.ok()) << c.name;
      EXPECT_EQ(response.error(), c.expected) << c.name;
    }
    // Every case calls the bridge exactly once, including the refused ones.
    EXPECT_EQ(fake.transcribe_calls, 1) << c.name;
    EXPECT_EQ(fake.free_calls, c.expected_frees) << c.name;
    // With the negative length the fake zeroes nothing, but the pointer handed back must still be
    // its own.
    if (c.expected_frees > 0) {
      EXPECT_TRUE(fake.freed_own_buffer) << c.name;
    }
  }
}

TEST_F(SpeechRequestProcessorTest, InvalidRecordIsRefusedAndHandedBack) {
  std::string without_transcript = VALID_RESULT;
  const std::string transcript = "\"transcript\" : \"caf\\u00e9 \\/ done\", ";
  // Removes the required transcript member and leaves the rest of the object valid.
  without_transcript.erase(without_transcript.find(transcript), transcript.size());
  // Each answer breaks a different rule: a missing key, an empty object, text that is not JSON,
  // and a second value after a valid one.
  for (const std::string& answer : {without_transcript, std::string("{}"), std::string("not json"),
                                    VALID_RESULT + "{}"}) {
    testing::reset_fake_speech_bridge();
    auto& fake = fake_speech_bridge();
    fake.answer = bytes_of(answer);
    auto response = process_speech_request(request());
    ASSERT_FALSE(response.ok()) << answer;
    EXPECT_EQ(response.error(), INVALID_RESPONSE_TEXT) << answer;
    // A refused record is still handed back once, with its full length.
    EXPECT_EQ(fake.free_calls, 1) << answer;
    EXPECT_TRUE(fake.freed_own_buffer) << answer;
    EXPECT_EQ(fake.freed_length, static_cast<intptr_t>(answer.size())) << answer;
  }
}

TEST_F(SpeechRequestProcessorTest, LocaleWithNulNeverReachesTheBridge) {
  fake_speech_bridge().answer = bytes_of(VALID_RESULT);
  // The JSON escape yields a locale with a NUL inside, which the processor must refuse before
  // calling the bridge.
  auto response = process_speech_request(speech_frame(
      R"({"schemaVersion":1,"mode":"speech","locale":"en\u0000US","ensureAssets":false,"sampleRateHz":16000,)"
      R"("sampleCount":1})",
      {0x3f800000}));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "Apple Speech locale was invalid");
  EXPECT_EQ(fake_speech_bridge().transcribe_calls, 0);
}

TEST_F(SpeechRequestProcessorTest, FrameFailureNeverReachesTheBridge) {
  fake_speech_bridge().answer = bytes_of(VALID_RESULT);
  // The frame reader refuses this frame because its one sample's bits are not a finite float, so
  // processing stops before the bridge.
  auto response = process_speech_request(speech_frame(metadata_json(1), {0x7fc00000}));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "Apple Speech audio contained a non-finite sample");
  EXPECT_EQ(fake_speech_bridge().transcribe_calls, 0);
}

}  // namespace
}  // namespace pellora::apple_speech_worker
