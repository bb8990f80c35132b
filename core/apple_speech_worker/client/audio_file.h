// Recordings as the speech client reads them: 16 kHz mono WAV files (16-bit PCM or 32-bit float) or
// raw little-endian 32-bit floats, turned into the float samples a speech request carries. A
// recording is read once, front to back, in pieces: its samples go straight where the request holds
// them, a length known before the samples is checked against the 600 s limit before they are read,
// and reading stops as soon as the limit is passed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/input_file.h"
#include "base/result.h"
#include "core/apple_speech_worker/client/speech_request.h"

namespace pellora::tools {

// Where a recording's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes, fewer only at the end (0 there), or why reading failed.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
  // How many bytes are left to read, where that is known before reading them.
  virtual std::optional<uint64_t> remaining() const = 0;
};

// A file or pipe the user named; a failure of its own says so (read_failed), so that it can be
// told from what the file holds.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(InputFile file) : file_(std::move(file)) {}
  Result<size_t> read(std::span<uint8_t> out) override;
  std::optional<uint64_t> remaining() const override;
  bool read_failed() const { return read_failed_; }

 private:
  InputFile file_;
  uint64_t done_ = 0;
  bool read_failed_ = false;
};

// A RIFF/WAVE file whose "fmt " chunk says PCM with 16 bits, or IEEE float with 32 bits (also as
// WAVE_FORMAT_EXTENSIBLE), one channel and 16,000 Hz, and whose "data" chunks follow it: their samples
// are appended in file order. Other chunks are skipped, with or without their pad byte. A data chunk
// that claims more bytes than the file holds (streamed, or cut short), or 0 bytes in a file whose
// header was never finished, is read to the end of the file; one of 0 bytes that the RIFF size shows
// to be followed by samples, not by a chunk, runs to the RIFF's end. A data chunk's last partial
// sample (a stray byte, a recording cut inside a sample) is dropped, as are fewer bytes after the
// last chunk than a chunk header takes. Fails with a sentence on anything else, and once the samples
// pass 600 s.
Status read_wav_samples(ByteSource& file, RequestSamples& samples);

// The whole file as consecutive little-endian floats; its length must be a multiple of 4.
Status read_raw_float_samples(ByteSource& file, RequestSamples& samples);

// The same over bytes in memory, for tests and benchmarks.
Result<std::vector<float>> read_wav_samples(std::span<const uint8_t> file);
Result<std::vector<float>> read_raw_float_samples(std::span<const uint8_t> file);

}  // namespace pellora::tools
