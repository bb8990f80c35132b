#include "core/apple_speech_worker/client/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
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

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The RIFF size a finished header holds: the file less the RIFF header's first 8 bytes.
std::vector<uint8_t> finished(std::vector<uint8_t> file) {
  const auto size = static_cast<uint32_t>(file.size() - 8);
  std::memcpy(file.data() + 4, &size, 4);
  return file;
}

// A recorder that wrote the RIFF size at the end but left the data chunk's at 0.
std::vector<uint8_t> data_size_left_at_zero(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = finished(wav({{"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", data}}));
  std::memset(out.data() + 40, 0, 4);
  return out;
}

// A file of `header` followed by `size` zero bytes, made as it is read; `remaining` says the size
// (a regular file) or not (a pipe). Counts what was read.
class ZerosSource final : public ByteSource {
 public:
  ZerosSource(std::vector<uint8_t> header, uint64_t size, bool sized) : header_(std::move(header)), left_(size), sized_(sized) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    size_t n = 0;
    for (; n < out.size() && at_ < header_.size(); ++n) out[n] = header_[at_++];
    const size_t zeros = static_cast<size_t>(std::min<uint64_t>(out.size() - n, left_));
    std::memset(out.data() + n, 0, zeros);
    left_ -= zeros;
    read_ += n + zeros;
    return n + zeros;
  }
  std::optional<uint64_t> remaining() const override {
    if (!sized_) return std::nullopt;
    return header_.size() - at_ + left_;
  }
  uint64_t bytes_read() const { return read_; }

 private:
  std::vector<uint8_t> header_;
  size_t at_ = 0;
  uint64_t left_;
  bool sized_;
  uint64_t read_ = 0;
};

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
      // A recorder that pauses writes a data chunk for each stretch; other chunks may come between.
      {"data chunks in file order",
       wav({{"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", pcm16({16384})}, {"LIST", {1, 2, 3}},
            {"data", pcm16({-16384, 0})}}),
       {0.5f, -0.5f, 0.0f}},
      // One stray byte: the data chunk's odd size, its pad byte, a byte after the last chunk.
      {"16-bit data with a stray odd byte",
       wav({{"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", pcm16({16384}) + std::vector<uint8_t>{7}}}), {0.5f}},
      {"float data ending inside a sample",
       wav({{"fmt ", format_chunk(3, 1, 16000, 32)}, {"data", {0, 0, 0, 0x3F, 5, 6}}}), {0.5f}},
      {"a stray byte after the last chunk",
       finished(wav({{"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", pcm16({16384})}})) + std::vector<uint8_t>{7},
       {0.5f}},
      {"a data size of 0 with the samples inside the RIFF size", data_size_left_at_zero(pcm16({16384, -16384})),
       {0.5f, -0.5f}},
      {"an empty data chunk, then a chunk",
       finished(wav({{"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", {}}, {"LIST", {1, 2}}, {"data", pcm16({16384})}})),
       {0.5f}},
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
      {"format changed after data",
       wav({{"fmt ", format_chunk(1, 1, 16000, 16)}, {"data", pcm16({1})}, {"fmt ", format_chunk(3, 1, 16000, 32)},
            {"data", floats({0.5f})}})},
      {"format runs past the end", past_end},
      {"truncated format", wav({{"fmt ", {1, 0, 1, 0}}, {"data", pcm16({1})}})},
      {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
  };
  for (const auto& [name, file] : cases) EXPECT_FALSE(read_wav_samples(file).ok()) << name;
}

// 600 s is the limit. A length known before the samples (a regular file's size, a data chunk's) is
// refused before any sample is read; a pipe's stream is refused as soon as it passes the limit,
// having held no more than the limit.
TEST(AudioFile, RecordingsOverTheLimitAreRefusedBeforeTheyAreHeld) {
  constexpr uint64_t LIMIT = 9'600'000;
  const std::vector<uint8_t> header = wav({{"fmt ", format_chunk(1, 1, 16000, 16)}});
  std::vector<uint8_t> sized_data = header, streamed = header;
  for (char c : std::string_view("data")) {
    sized_data.push_back(static_cast<uint8_t>(c));
    streamed.push_back(static_cast<uint8_t>(c));
  }
  append_u32_le(sized_data, (LIMIT + 1) * 2);
  append_u32_le(streamed, 0xFFFFFFFF);
  std::vector<uint8_t> junk = header;
  for (char c : std::string_view("JUNK")) junk.push_back(static_cast<uint8_t>(c));
  append_u32_le(junk, 0xFFFFFFFF);
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    uint64_t zeros;
    bool sized;
    bool raw;
    uint64_t most_read;  // bytes read at most before the refusal
    std::string error;
  };
  const std::string longer = "the recording is longer than 600 seconds (";
  const Case cases[] = {
      {"a WAV file", sized_data, (LIMIT + 1) * 2, true, false, 1 << 16, longer + "9600001 samples)"},
      {"a streamed WAV file", streamed, 1ull << 32, true, false, 1 << 16, longer + "2147483648 samples)"},
      {"a streamed WAV pipe", streamed, 1ull << 32, false, false, (LIMIT + 1) * 2 + (1 << 16),
       longer + "more than 9600000 samples)"},
      {"a raw file", {}, (LIMIT + 1) * 4, true, true, 0, longer + "9600001 samples)"},
      {"a raw pipe", {}, (LIMIT + 1) * 4, false, true, (LIMIT + 1) * 4 + (1 << 16), longer + "more than 9600000 samples)"},
      // A chunk as large as a chunk can be, then zeros that read as empty chunks for as long as the pipe
      // goes on: refused where the largest RIFF ends.
      {"a pipe of chunks without samples", junk, 1ull << 33, false, false, (1ull << 32) + (1 << 17),
       "the WAV file goes on past the largest size a WAV file has"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZerosSource source(c.header, c.zeros, c.sized);
    RequestSamples samples;
    const Status read = c.raw ? read_raw_float_samples(source, samples) : read_wav_samples(source, samples);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.error);
    EXPECT_LE(source.bytes_read(), c.most_read);
  }
  // At the limit, everything is taken.
  ZerosSource at_limit(header + std::vector<uint8_t>{'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF}, LIMIT * 2, false);
  RequestSamples samples;
  ASSERT_TRUE(read_wav_samples(at_limit, samples).ok());
  EXPECT_EQ(samples.count(), LIMIT);
}

TEST(AudioFile, RawFloats) {
  auto samples = read_raw_float_samples(floats({0.5f, -2.0f}));
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(*samples, (std::vector<float>{0.5f, -2.0f}));
  EXPECT_FALSE(read_raw_float_samples(std::vector<uint8_t>(7)).ok());
}

RequestSamples request_samples(const std::vector<float>& values) {
  RequestSamples samples;
  EXPECT_TRUE(samples.append_f32_le(floats(values)).ok());
  return samples;
}

TEST(SpeechRequest, BuildsAFrameTheWorkerReads) {
  SpeechRequestOptions options;
  options.mode = apple_speech_worker::AppleSpeechMode::Dictation;
  options.locale = "fr-CA";
  options.ensure_assets = true;
  options.echo = true;
  const std::vector<float> values = {0.5f, -0.0f, 1e-40f};
  RequestSamples samples = request_samples(values);
  ASSERT_TRUE(samples.append_pcm16_le(pcm16({-32768})).ok());
  auto frame = build_speech_request(options, samples);
  ASSERT_TRUE(frame.ok()) << frame.error();
  auto decoded = apple_speech_worker::read_speech_request_frame(*frame);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->mode, apple_speech_worker::AppleSpeechMode::Dictation);
  EXPECT_EQ(decoded->locale, "fr-CA");
  EXPECT_TRUE(decoded->ensure_assets);
  EXPECT_TRUE(decoded->transport_acceptance_echo);
  ASSERT_EQ(decoded->samples.size(), 4u);
  EXPECT_EQ(std::memcmp(decoded->samples.data(), values.data(), sizeof(float) * 3), 0);
  EXPECT_EQ(decoded->samples[3], -1.0f);
}

TEST(SpeechRequest, RefusesWhatTheWorkerWouldRefuse) {
  SpeechRequestOptions long_locale;
  long_locale.locale = std::string(4000, 'a');
  SpeechRequestOptions bad_locale;
  bad_locale.locale = "en\xFF";
  RequestSamples none;
  EXPECT_FALSE(build_speech_request({}, none).ok());
  RequestSamples at_limit;
  ASSERT_TRUE(at_limit.append_f32_le(std::vector<uint8_t>(4 * 9'600'000)).ok());
  EXPECT_FALSE(at_limit.append_f32_le(floats({0.5f})).ok());
  EXPECT_FALSE(at_limit.check_room(1).ok());
  EXPECT_EQ(at_limit.count(), 9'600'000u);
  RequestSamples not_finite = request_samples({0.5f, 2.0f});
  ASSERT_TRUE(not_finite.append_f32_le(floats({-INFINITY, NAN})).ok());
  EXPECT_EQ(build_speech_request({}, not_finite).error(), "sample 2 is not a finite number");
  RequestSamples one = request_samples({0.5f});
  EXPECT_FALSE(build_speech_request(long_locale, one).ok());
  EXPECT_FALSE(build_speech_request(bad_locale, one).ok());
}

}  // namespace
}  // namespace pellora::tools
