// Asserts: WAV yields no more samples than its bytes hold, the same from a pipe as from a file; raw floats
// are the input bit for bit.
//
// In full: a recording that reads as WAV yields no more samples than its bytes can hold (two bytes each at least),
// and read as a pipe would give it (its length not known before its end) it reads the same: the same samples, or a
// refusal too; read as raw floats, every whole input of 4-byte words yields exactly those floats bit for bit and any
// other length is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "core/apple_speech_worker/client/audio_file.h"
#include "core/apple_speech_worker/client/speech_request.h"
#include "fuzz/common/fuzz_check.h"

namespace {

// The input as a pipe gives it: whole reads, and no length until its end.
class PipedBytes final : public pellora::tools::ByteSource {
 public:
  explicit PipedBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  pellora::Result<size_t> read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), bytes_.size());
    if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }
  std::optional<uint64_t> remaining() const override { return std::nullopt; }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  auto wav = pellora::tools::read_wav_samples(file);
  check(!wav.ok() || wav->size() * 2 <= size);

  PipedBytes pipe(file);
  pellora::tools::RequestSamples piped;
  const pellora::Status read = pellora::tools::read_wav_samples(pipe, piped);
  check(read.ok() == wav.ok());
  if (read.ok()) {
    // Bit for bit: a NaN is not equal to itself.
    const std::vector<float> floats = piped.to_floats();
    check(floats.size() == wav->size() &&
          (floats.empty() || std::memcmp(floats.data(), wav->data(), floats.size() * sizeof(float)) == 0));
  }

  auto raw = pellora::tools::read_raw_float_samples(file);
  check(raw.ok() == (size % 4 == 0));
  check(!raw.ok() || (raw->size() * 4 == size && (size == 0 || std::memcmp(raw->data(), data, size) == 0)));
  return 0;
}
