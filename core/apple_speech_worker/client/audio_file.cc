#include "core/apple_speech_worker/client/audio_file.h"

#include <optional>
#include <string>

#include "base/byte_cursor.h"

namespace pellora::tools {

namespace {

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
constexpr uint32_t WANTED_RATE_HZ = 16'000;
constexpr uint32_t STREAMED_DATA_SIZE = 0xFFFFFFFF;

bool is_tag(std::span<const uint8_t> bytes, const char (&tag)[5]) {
  return bytes.size() == 4 && std::equal(bytes.begin(), bytes.end(), tag);
}

struct WaveFormat {
  uint16_t format = 0;  // FORMAT_PCM or FORMAT_IEEE_FLOAT, after resolving the extensible form
  uint16_t bits = 0;
};

Result<WaveFormat> read_format_chunk(std::span<const uint8_t> chunk) {
  ByteCursor cursor(chunk);
  auto tag = cursor.read_u16_le();
  auto channels = cursor.read_u16_le();
  auto rate = cursor.read_u32_le();
  cursor.skip(4);  // byte rate: implied by the rest
  auto block_align = cursor.read_u16_le();
  auto bits = cursor.read_u16_le();
  if (!tag || !channels || !rate || !block_align || !bits) return make_error("the WAV format chunk is truncated");
  uint16_t format = *tag;
  if (format == FORMAT_EXTENSIBLE) {
    // cbSize, valid bits and channel mask precede the sub-format GUID, whose first two bytes are the tag.
    if (!cursor.skip(8)) return make_error("the WAV extensible format chunk is truncated");
    auto sub_format = cursor.read_u16_le();
    if (!sub_format) return make_error("the WAV extensible format chunk is truncated");
    format = *sub_format;
  }
  if (*channels != 1) return make_error("the WAV file has " + std::to_string(*channels) + " channels, not 1");
  if (*rate != WANTED_RATE_HZ) return make_error("the WAV file is sampled at " + std::to_string(*rate) + " Hz, not 16000");
  const bool pcm16 = format == FORMAT_PCM && *bits == 16 && *block_align == 2;
  const bool float32 = format == FORMAT_IEEE_FLOAT && *bits == 32 && *block_align == 4;
  if (!pcm16 && !float32) return make_error("the WAV samples are neither 16-bit PCM nor 32-bit float");
  return WaveFormat{format, *bits};
}

}  // namespace

Result<std::vector<float>> read_wav_samples(std::span<const uint8_t> file) {
  ByteCursor cursor(file);
  auto riff = cursor.read_bytes(4);
  auto riff_size = cursor.read_u32_le();
  auto wave = cursor.read_bytes(4);
  if (!riff || !riff_size || !wave || !is_tag(*riff, "RIFF") || !is_tag(*wave, "WAVE")) {
    return make_error("not a RIFF/WAVE file");
  }
  std::optional<WaveFormat> format;
  while (!cursor.at_end()) {
    auto id = cursor.read_bytes(4);
    auto size = cursor.read_u32_le();
    if (!id || !size) return make_error("the WAV file ends inside a chunk header");
    // A recorder that streams does not know the length when it writes the header and writes the
    // largest size instead; one that was stopped before it could finish leaves a header that promises
    // more than it wrote, or the sizes it wrote before it had any (0), in the RIFF header as in the
    // data chunk. Either way the data runs to the end of the file, where the recording may have been
    // cut inside a sample. A data chunk of 0 bytes is taken as empty only where the RIFF size says
    // that the file goes on after it.
    const bool riff_unfinished = *riff_size == 0 || *riff_size == STREAMED_DATA_SIZE ||
                                 uint64_t{*riff_size} + 8 <= cursor.position();
    const bool to_end = is_tag(*id, "data") && (*size == STREAMED_DATA_SIZE || *size > cursor.remaining() ||
                                                (*size == 0 && riff_unfinished));
    auto body = cursor.read_bytes(to_end ? cursor.remaining() : *size);
    if (!body) return make_error("a WAV chunk runs past the end of the file");
    // Chunks are padded to an even length with a zero byte, which some writers leave out. A chunk's
    // id starts with a printable character, so a byte other than zero there is the next chunk.
    if (*size % 2 == 1 && !cursor.at_end() && cursor.rest()[0] == 0) cursor.skip(1);

    if (is_tag(*id, "fmt ")) {
      auto read = read_format_chunk(*body);
      if (!read.ok()) return std::move(read).take_error();
      format = *read;
    } else if (is_tag(*id, "data")) {
      if (!format) return make_error("the WAV data chunk comes before its format chunk");
      const size_t width = format->bits / 8;
      if (to_end) body = body->first(body->size() - body->size() % width);
      if (body->size() % width != 0) return make_error("the WAV data chunk ends inside a sample");
      std::vector<float> samples;
      samples.reserve(body->size() / width);
      ByteCursor data(*body);
      while (!data.at_end()) {
        if (format->format == FORMAT_PCM) {
          samples.push_back(static_cast<float>(static_cast<int16_t>(*data.read_u16_le())) / 32768.0f);
        } else {
          samples.push_back(*data.read_f32_le());
        }
      }
      return samples;
    }
  }
  return make_error("the WAV file has no data chunk");
}

Result<std::vector<float>> read_raw_float_samples(std::span<const uint8_t> file) {
  if (file.size() % 4 != 0) return make_error("the raw audio is not a whole number of 4-byte floats");
  std::vector<float> samples;
  samples.reserve(file.size() / 4);
  ByteCursor cursor(file);
  while (!cursor.at_end()) samples.push_back(*cursor.read_f32_le());
  return samples;
}

}  // namespace pellora::tools
