#include "core/apple_speech_worker/client/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/apple_speech_worker/speech_request_frame.h"
#include "base/byte_cursor.h"
#include "core/apple_speech_worker/client/speech_request.h"

namespace pellora::tools {
namespace {

struct Chunk {
  std::string id;
  std::vector<uint8_t> body;
};

std::vector<uint8_t> format_chunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                                  std::optional<uint16_t> sub_format = std::nullopt) {
  std::vector<uint8_t> out;
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  append_u16_le(out, tag);
  append_u16_le(out, channels);
  append_u32_le(out, rate);
  append_u32_le(out, rate * align);
  append_u16_le(out, align);
  append_u16_le(out, bits);
  if (sub_format) {
    append_u16_le(out, 22);
    append_u16_le(out, bits);
    append_u32_le(out, 0x4);
    append_u16_le(out, *sub_format);
    out.resize(out.size() + 14, 0x11);  // the rest of the GUID
  }
  return out;
}

std::vector<uint8_t> wav(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const Chunk& chunk : chunks) {
    out.insert(out.end(), chunk.id.begin(), chunk.id.end());
    append_u32_le(out, static_cast<uint32_t>(chunk.body.size()));
    out.insert(out.end(), chunk.body.begin(), chunk.body.end());
    if (chunk.body.size() % 2 == 1) out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> pcm16(const std::vector<int16_t>& values) {
  std::vector<uint8_t> out;
  for (int16_t v : values) append_u16_le(out, static_cast<uint16_t>(v));
  return out;
}

std::vector<uint8_t> floats(const std::vector<float>& values) {
  std::vector<uint8_t> out;
  for (float v : values) append_f32_le(out, v);
  return out;
}

// A recorder that streams writes the largest data size and carries on to the end of the file, where it
// may have stopped inside a sample.
std::vector<uint8_t> streamed_wav(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = wav({{"fmt ", format_chunk(1, 1, 16000, 16)}});
  for (char c : std::string_view("data")) out.push_back(static_cast<uint8_t>(c));
  append_u32_le(out, 0xFFFFFFFF);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A recorder that never finished its header: the RIFF and data sizes are still `size` (0, or the
// largest size), the samples follow.
std::vector<uint8_t> unfinished_wav(uint32_t size, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = streamed_wav(data);
  for (size_t at : {size_t{4}, size_t{40}}) std::memcpy(out.data() + at, &size, 4);
  return out;
}

std::vector<uint8_t> first_bytes(const std::vector<uint8_t>& bytes, size_t count) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

TEST(AudioFile, ReadsSixteenBitAndFloatWavFiles) {
  const std::vector<float> float_samples = {0.25f, -0.0f, 1e-40f};
  std::vector<uint8_t> cut = pcm16({16384, -16384});
  cut.push_back(7);
  // A recording stopped before its header was finished: the data chunk promises 4 samples.
  const std::vector<uint8_t> whole =
      wav({{"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", pcm16({16384, -16384, 1, 2})}});
  const std::vector<uint8_t> cut_short = first_bytes(whole, 44 + 5);
  // A writer that left out the pad byte after an odd-sized chunk.
  std::vector<uint8_t> unpadded =
      wav({{"LIST", {1, 2, 3}}, {"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", pcm16({16384})}});
  unpadded.erase(unpadded.begin() + 12 + 8 + 3);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"16-bit PCM", wav({{"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", pcm16({0, 16384, -32768, 32767})}}),
       {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}},
      {"float after an odd-sized chunk",
       wav({{"LIST", {1, 2, 3}}, {"fmt ", format_chunk(3, 1, 16000, 32)}, {"data", floats(float_samples)}}),
       float_samples},
      {"extensible float", wav({{"fmt ", format_chunk(0xFFFE, 1, 16000, 32, 3)}, {"data", floats({0.5f})}}), {0.5f}},
      {"streamed, cut inside a sample", streamed_wav(cut), {0.5f, -0.5f}},
      {"streamed, nothing recorded", streamed_wav({}), {}},
      {"cut short inside a sample", cut_short, {0.5f, -0.5f}},
      {"cut short after the header", first_bytes(whole, 44), {}},
      {"sizes never written", unfinished_wav(0, cut), {0.5f, -0.5f}},
      {"sizes left at the largest", unfinished_wav(0xFFFFFFFF, cut), {0.5f, -0.5f}},
      {"an odd-sized chunk without its pad byte", unpadded, {0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = read_wav_samples(c.file);
    ASSERT_TRUE(samples.ok()) << samples.error();
    ASSERT_EQ(samples->size(), c.samples.size());
    // Bit for bit: negative zero and subnormals must survive.
    if (!c.samples.empty()) {
      EXPECT_EQ(std::memcmp(samples->data(), c.samples.data(), c.samples.size() * sizeof(float)), 0);
    }
  }
}

TEST(AudioFile, RefusesWhatTheWorkerCannotTake) {
  // Only the data chunk may be cut short: a format chunk that runs past the end leaves nothing to read.
  std::vector<uint8_t> past_end = wav({{"fmt ", format_chunk(1, 1, 16000, 16)}});
  past_end.resize(past_end.size() - 1);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"stereo", wav({{"fmt ", format_chunk(1, 2, 16000, 16)}, {"data", pcm16({1, 2})}})},
      {"44.1 kHz", wav({{"fmt ", format_chunk(1, 1, 44100, 16)}, {"data", pcm16({1})}})},
      {"8-bit", wav({{"fmt ", format_chunk(1, 1, 16000, 8)}, {"data", {1, 2}}})},
      {"64-bit float", wav({{"fmt ", format_chunk(3, 1, 16000, 64)}, {"data", std::vector<uint8_t>(8)}})},
      {"data before format", wav({{"data", pcm16({1})}, {"fmt ", format_chunk(1, 1, 16000, 16)}})},
      {"no data chunk", wav({{"fmt ", format_chunk(1, 1, 16000, 16)}})},
      {"data ends inside a sample", wav({{"fmt ", format_chunk(3, 1, 16000, 32)}, {"data", {1, 2, 3, 4, 5, 6}}})},
      {"format runs past the end", past_end},
      {"truncated format", wav({{"fmt ", {1, 0, 1, 0}}, {"data", pcm16({1})}})},
      {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
  };
  for (const auto& [name, file] : cases) EXPECT_FALSE(read_wav_samples(file).ok()) << name;
}

TEST(AudioFile, RawFloats) {
  auto samples = read_raw_float_samples(floats({0.5f, -2.0f}));
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(*samples, (std::vector<float>{0.5f, -2.0f}));
  EXPECT_FALSE(read_raw_float_samples(std::vector<uint8_t>(7)).ok());
}

TEST(SpeechRequest, BuildsAFrameTheWorkerReads) {
  SpeechRequestOptions options;
  options.mode = apple_speech_worker::AppleSpeechMode::Dictation;
  options.locale = "fr-CA";
  options.ensure_assets = true;
  options.echo = true;
  const std::vector<float> samples = {0.5f, -0.0f, 1e-40f};
  auto frame = build_speech_request(options, samples);
  ASSERT_TRUE(frame.ok()) << frame.error();
  auto decoded = apple_speech_worker::read_speech_request_frame(*frame);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->mode, apple_speech_worker::AppleSpeechMode::Dictation);
  EXPECT_EQ(decoded->locale, "fr-CA");
  EXPECT_TRUE(decoded->ensure_assets);
  EXPECT_TRUE(decoded->transport_acceptance_echo);
  EXPECT_EQ(std::memcmp(decoded->samples.data(), samples.data(), sizeof(float) * 3), 0);
  ASSERT_EQ(decoded->samples.size(), 3u);
}

TEST(SpeechRequest, RefusesWhatTheWorkerWouldRefuse) {
  const std::vector<float> one = {0.5f};
  SpeechRequestOptions long_locale;
  long_locale.locale = std::string(4000, 'a');
  SpeechRequestOptions bad_locale;
  bad_locale.locale = "en\xFF";
  EXPECT_FALSE(build_speech_request({}, {}).ok());
  EXPECT_FALSE(build_speech_request({}, std::vector<float>(9'600'001)).ok());
  EXPECT_FALSE(build_speech_request({}, {0.5f, NAN}).ok());
  EXPECT_FALSE(build_speech_request(long_locale, one).ok());
  EXPECT_FALSE(build_speech_request(bad_locale, one).ok());
}

}  // namespace
}  // namespace pellora::tools
