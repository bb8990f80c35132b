#include "core/apple_speech_worker/client/audio_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "base/byte_cursor.h"

namespace pellora::tools {

namespace {

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
constexpr uint32_t WANTED_RATE_HZ = 16'000;
constexpr uint32_t STREAMED_DATA_SIZE = 0xFFFFFFFF;
constexpr uint64_t TO_THE_END = std::numeric_limits<uint64_t>::max();
// The extensible form, the largest format chunk: anything after it is not read.
constexpr size_t FORMAT_CHUNK_BYTES = 40;
constexpr size_t CHUNK_HEADER_BYTES = 8;
constexpr size_t READ_BYTES = 1 << 16;

bool is_tag(std::span<const uint8_t> bytes, const char (&tag)[5]) {
  return bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, tag);
}

uint32_t u32_at(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

struct WaveFormat {
  uint16_t format = 0;  // FORMAT_PCM or FORMAT_IEEE_FLOAT, after resolving the extensible form
  uint16_t bits = 0;

  bool operator==(const WaveFormat&) const = default;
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

// A source read through one buffer of READ_BYTES, whatever the file's size.
class Reader {
 public:
  explicit Reader(ByteSource& source) : source_(source), buffer_(std::make_unique_for_overwrite<uint8_t[]>(READ_BYTES)) {}

  // The next `want` bytes (at most READ_BYTES), fewer only at the end of the source; not consumed.
  Result<std::span<const uint8_t>> peek(size_t want) {
    if (end_ - begin_ < want && !at_end_) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      while (end_ < want && !at_end_) {
        Result<size_t> got = source_.read({buffer_.get() + end_, READ_BYTES - end_});
        if (!got.ok()) return std::move(got).take_error();
        if (*got == 0) at_end_ = true;
        end_ += *got;
      }
    }
    return std::span<const uint8_t>(buffer_.get() + begin_, std::min(want, end_ - begin_));
  }
  void consume(size_t count) {
    begin_ += count;
    position_ += count;
  }
  uint64_t position() const { return position_; }
  std::optional<uint64_t> remaining() const {
    const std::optional<uint64_t> left = source_.remaining();
    if (!left) return std::nullopt;
    return *left + (end_ - begin_);
  }

  // Skips up to `count` bytes; how many there were.
  Result<uint64_t> skip(uint64_t count) {
    uint64_t skipped = 0;
    while (skipped < count) {
      Result<std::span<const uint8_t>> bytes = peek(static_cast<size_t>(std::min<uint64_t>(READ_BYTES, count - skipped)));
      if (!bytes.ok()) return std::move(bytes).take_error();
      if (bytes->empty()) break;
      consume(bytes->size());
      skipped += bytes->size();
    }
    return skipped;
  }

  // Hands up to `count` bytes to `take` in pieces of whole samples of `width` bytes; a partial
  // sample where they end is consumed and dropped. How many bytes were consumed.
  template <typename Take>
  Result<uint64_t> feed(uint64_t count, size_t width, Take take) {
    uint64_t fed = 0;
    while (fed < count) {
      Result<std::span<const uint8_t>> bytes = peek(static_cast<size_t>(std::min<uint64_t>(READ_BYTES, count - fed)));
      if (!bytes.ok()) return std::move(bytes).take_error();
      if (bytes->empty()) break;
      const size_t whole = bytes->size() - bytes->size() % width;
      if (whole == 0) {  // the end of the source, or of `count`, inside a sample
        consume(bytes->size());
        fed += bytes->size();
        break;
      }
      PELLORA_RETURN_IF_ERROR(take(bytes->first(whole)));
      consume(whole);
      fed += whole;
    }
    return fed;
  }

 private:
  ByteSource& source_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t position_ = 0;
  bool at_end_ = false;
};

// Chunks are padded to an even length with a zero byte, which some writers leave out. A chunk's id
// starts with a printable character, so a byte other than zero there is the next chunk.
Status skip_pad_byte(Reader& in, uint64_t size) {
  if (size % 2 == 0) return Status::success();
  Result<std::span<const uint8_t>> next = in.peek(1);
  if (!next.ok()) return std::move(next).take_error();
  if (!next->empty() && (*next)[0] == 0) in.consume(1);
  return Status::success();
}

// Where the largest RIFF ends: its size field is 32 bits, after the 8 bytes of its own header.
constexpr uint64_t MAX_RIFF_END = uint64_t{UINT32_MAX} + 8;

// Whether the bytes at the reader begin a chunk that ends inside the RIFF's `riff_end`.
Result<bool> chunk_follows(Reader& in, uint64_t riff_end) {
  Result<std::span<const uint8_t>> header = in.peek(CHUNK_HEADER_BYTES);
  if (!header.ok()) return std::move(header).take_error();
  if (header->size() < CHUNK_HEADER_BYTES) return false;
  for (size_t i = 0; i < 4; ++i) {
    if ((*header)[i] < 0x20 || (*header)[i] > 0x7E) return false;
  }
  return in.position() + CHUNK_HEADER_BYTES + u32_at(*header, 4) <= riff_end;
}

Result<std::vector<float>> floats_or_error(Status read, const RequestSamples& samples) {
  if (!read.ok()) return std::move(read).take_error();
  return samples.to_floats();
}

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), bytes_.size());
    if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }
  std::optional<uint64_t> remaining() const override { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace

Result<size_t> FileSource::read(std::span<uint8_t> out) {
  Result<size_t> got = file_.read(out);
  if (!got.ok()) {
    read_failed_ = true;
    return got;
  }
  done_ += *got;
  return got;
}

std::optional<uint64_t> FileSource::remaining() const {
  if (!file_.size()) return std::nullopt;
  return *file_.size() - std::min(*file_.size(), done_);
}

Status read_wav_samples(ByteSource& file, RequestSamples& samples) {
  Reader in(file);
  Result<std::span<const uint8_t>> head = in.peek(12);
  if (!head.ok()) return std::move(head).take_error();
  if (head->size() < 12 || !is_tag(*head, "RIFF") || !is_tag(head->subspan(8), "WAVE")) {
    return make_error("not a RIFF/WAVE file");
  }
  const uint32_t riff_size = u32_at(*head, 4);
  const uint64_t riff_end = uint64_t{riff_size} + 8;
  in.consume(12);
  std::optional<WaveFormat> format;
  bool data_seen = false;
  for (;;) {
    // No chunk of a WAV file starts past the end of the largest RIFF there can be: beyond it, chunks
    // that hold no samples (empty ones, zeros read as chunks) would be read for as long as a file or
    // a pipe goes on.
    if (in.position() > MAX_RIFF_END) return make_error("the WAV file goes on past the largest size a WAV file has");
    Result<std::span<const uint8_t>> header = in.peek(CHUNK_HEADER_BYTES);
    if (!header.ok()) return std::move(header).take_error();
    // Fewer bytes than a chunk header after the last chunk (a stray byte, a header cut short) hold
    // no samples.
    if (header->size() < CHUNK_HEADER_BYTES) break;
    const bool is_data = is_tag(*header, "data");
    const bool is_format = is_tag(*header, "fmt ");
    const uint32_t size = u32_at(*header, 4);
    in.consume(CHUNK_HEADER_BYTES);

    if (!is_data) {
      std::optional<WaveFormat> read;
      if (is_format) {
        Result<std::span<const uint8_t>> body = in.peek(std::min<size_t>(size, FORMAT_CHUNK_BYTES));
        if (!body.ok()) return std::move(body).take_error();
        Result<WaveFormat> parsed = read_format_chunk(*body);
        // A truncated format chunk that the file cuts short says so below.
        if (!parsed.ok() && body->size() == std::min<size_t>(size, FORMAT_CHUNK_BYTES)) {
          return std::move(parsed).take_error();
        }
        if (parsed.ok()) read = *parsed;
      }
      Result<uint64_t> skipped = in.skip(size);
      if (!skipped.ok()) return std::move(skipped).take_error();
      if (*skipped < size) return make_error("a WAV chunk runs past the end of the file");
      PELLORA_RETURN_IF_ERROR(skip_pad_byte(in, size));
      if (read) {
        if (data_seen && !(*read == *format)) return make_error("the WAV file changes its sample format after its first data chunk");
        format = read;
      }
      continue;
    }

    if (!format) return make_error("the WAV data chunk comes before its format chunk");
    // A recorder that streams does not know the length when it writes the header and writes the
    // largest size instead; one that was stopped before it could finish leaves a header that
    // promises more than it wrote, or the sizes it wrote before it had any (0), in the RIFF header as
    // in the data chunk. Either way the data run to the end of the file, where the recording may
    // have been cut inside a sample. A recorder that wrote the RIFF size at the end but not the data
    // chunk's leaves 0 there, with the samples inside the RIFF; a data chunk of 0 bytes is empty
    // only where a chunk follows it.
    const bool riff_unfinished = riff_size == 0 || riff_size == STREAMED_DATA_SIZE || riff_end <= in.position();
    uint64_t length = size;
    if (size == STREAMED_DATA_SIZE || (size == 0 && riff_unfinished)) {
      length = TO_THE_END;
    } else if (size == 0) {
      Result<bool> chunk = chunk_follows(in, riff_end);
      if (!chunk.ok()) return std::move(chunk).take_error();
      if (!*chunk) length = riff_end - in.position();
    }
    const size_t width = format->bits / 8;
    // Sized before it is read, where the file's size is known.
    if (const std::optional<uint64_t> left = in.remaining()) {
      PELLORA_RETURN_IF_ERROR(samples.check_room(std::min(length, *left) / width));
    }
    Result<uint64_t> fed = in.feed(length, width, [&](std::span<const uint8_t> bytes) {
      return format->format == FORMAT_PCM ? samples.append_pcm16_le(bytes) : samples.append_f32_le(bytes);
    });
    if (!fed.ok()) return std::move(fed).take_error();
    data_seen = true;
    if (*fed == length) {
      PELLORA_RETURN_IF_ERROR(skip_pad_byte(in, length));
    }
  }
  if (!data_seen) return make_error("the WAV file has no data chunk");
  return Status::success();
}

Status read_raw_float_samples(ByteSource& file, RequestSamples& samples) {
  constexpr char NOT_WHOLE[] = "the raw audio is not a whole number of 4-byte floats";
  Reader in(file);
  if (const std::optional<uint64_t> size = in.remaining()) {
    if (*size % 4 != 0) return make_error(NOT_WHOLE);
    PELLORA_RETURN_IF_ERROR(samples.check_room(*size / 4));
  }
  Result<uint64_t> fed = in.feed(TO_THE_END, 4, [&](std::span<const uint8_t> bytes) { return samples.append_f32_le(bytes); });
  if (!fed.ok()) return std::move(fed).take_error();
  if (*fed % 4 != 0) return make_error(NOT_WHOLE);
  return Status::success();
}

Result<std::vector<float>> read_wav_samples(std::span<const uint8_t> file) {
  MemorySource source(file);
  RequestSamples samples;
  return floats_or_error(read_wav_samples(source, samples), samples);
}

Result<std::vector<float>> read_raw_float_samples(std::span<const uint8_t> file) {
  MemorySource source(file);
  RequestSamples samples;
  return floats_or_error(read_raw_float_samples(source, samples), samples);
}

}  // namespace pellora::tools
