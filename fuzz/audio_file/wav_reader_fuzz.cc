// Asserts: WAV yields no more samples than its bytes hold; raw floats are the input bit for bit.
//
// In full: a recording that reads as WAV yields no more samples than its bytes can hold (two bytes each at least);
// read as raw floats, every whole input of 4-byte words yields exactly those floats bit for bit and any other length
// is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/apple_speech_worker/client/audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  auto wav = pellora::tools::read_wav_samples(file);
  if (wav.ok() && wav->size() * 2 > size) std::abort();

  auto raw = pellora::tools::read_raw_float_samples(file);
  if (raw.ok() != (size % 4 == 0)) std::abort();
  if (raw.ok() && (raw->size() * 4 != size || (size > 0 && std::memcmp(raw->data(), data, size) != 0))) std::abort();
  return 0;
}
