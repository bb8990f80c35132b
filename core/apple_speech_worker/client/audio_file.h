// Recordings as the speech client reads them: 16 kHz mono WAV files (16-bit PCM or 32-bit float) or
// raw little-endian 32-bit floats, turned into the float samples a speech request carries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace pellora::tools {

// A RIFF/WAVE file whose "fmt " chunk says PCM with 16 bits, or IEEE float with 32 bits (also as
// WAVE_FORMAT_EXTENSIBLE), one channel and 16,000 Hz, and whose "data" chunk follows it. 16-bit
// samples become s / 32768 (so -32768 is -1.0); float samples are taken bit for bit. Other chunks are
// skipped, with or without their pad byte. A data chunk that claims more bytes than the file holds
// (streamed, or cut short), or 0 bytes in a file whose header was never finished, is read to the end
// of the file, its last partial sample dropped. Fails with a sentence on anything else.
Result<std::vector<float>> read_wav_samples(std::span<const uint8_t> file);

// The whole file as consecutive little-endian floats; its length must be a multiple of 4.
Result<std::vector<float>> read_raw_float_samples(std::span<const uint8_t> file);

}  // namespace pellora::tools
