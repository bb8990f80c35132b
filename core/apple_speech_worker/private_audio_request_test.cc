/*
 * Checks both JSON forms of the recognition mode, the mode's text, and that each metadata field is
 * read into its own member.
 */
#include "core/apple_speech_worker/private_audio_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::apple_speech_worker {
namespace {

// A view of the string's bytes, valid only while that string lives; each case's text outlives its
// call.
std::span<const uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(AppleSpeechMode, StringAndOneEntryObjectForms) {
  // Accepted are the exact lowercase name as a string, or an object whose one key is that name
  // with null. A capitalised name, a space inside the string, an unknown name, a non-null value,
  // two keys, no keys, an array and null are refused, while whitespace around the value is
  // allowed.
  const std::vector<std::pair<std::string, std::optional<AppleSpeechMode>>> cases = {
      {R"("speech")", AppleSpeechMode::Speech},
      {R"("dictation")", AppleSpeechMode::Dictation},
      {R"({"speech":null})", AppleSpeechMode::Speech},
      {R"( {"dictation" : null} )", AppleSpeechMode::Dictation},
      {R"("Speech")", std::nullopt},
      {R"(" speech")", std::nullopt},
      {R"("transcribe")", std::nullopt},
      {R"({"speech":1})", std::nullopt},
      {R"({"speech":{}})", std::nullopt},
      {R"({"speech":null,"dictation":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["speech"])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto mode = read_apple_speech_mode(bytes(text));
    if (expected) {
      ASSERT_TRUE(mode.ok()) << text << ": " << mode.error();
      EXPECT_EQ(*mode, *expected) << text;
    } else {
      EXPECT_FALSE(mode.ok()) << text;
    }
  }
  EXPECT_EQ(apple_speech_mode_text(AppleSpeechMode::Speech), "speech");
  EXPECT_EQ(apple_speech_mode_text(AppleSpeechMode::Dictation), "dictation");
}

// Each field gets a value other than its default, and the count is the largest the frame allows,
// so a field that was not read or went into the wrong member would show.
TEST(PrivateAudioRequest, ReadsEveryValue) {
  auto request = read_private_audio_request(bytes(
      R"({"schemaVersion":1,"mode":"dictation","locale":"ja-JP","ensureAssets":true,"sampleRateHz":16000,)"
      R"("sampleCount":9600000,"transportAcceptanceEcho":true})"));
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->schema_version, 1u);
  EXPECT_EQ(request->mode, AppleSpeechMode::Dictation);
  EXPECT_EQ(request->locale, "ja-JP");
  EXPECT_TRUE(request->ensure_assets);
  EXPECT_EQ(request->sample_rate_hz, 16000u);
  EXPECT_EQ(request->sample_count, 9'600'000u);
  EXPECT_TRUE(request->transport_acceptance_echo);
}

}  // namespace
}  // namespace pellora::apple_speech_worker
