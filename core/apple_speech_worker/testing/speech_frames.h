// Builders of speech request frames for the tests of this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_cursor.h"

namespace pellora::apple_speech_worker {

// Metadata JSON for a request of `count` samples; `extra` is spliced in before the closing brace.
inline std::string metadata_json(uint64_t count, std::string_view extra = "") {
  return R"({"schemaVersion":1,"mode":"speech","locale":"en-US","ensureAssets":false,"sampleRateHz":16000,)"
         R"("sampleCount":)" +
         std::to_string(count) + std::string(extra) + "}";
}

// A frame with the given metadata and samples (given as raw float bits); `length` overrides the
// metadata length field.
inline std::vector<uint8_t> speech_frame(std::string_view metadata, const std::vector<uint32_t>& sample_bits,
                                         std::optional<uint32_t> length = std::nullopt) {
  std::vector<uint8_t> out = {'P', 'A', 'S', 'P', 'C', 'M', '1', 0};
  append_u32_le(out, length.value_or(static_cast<uint32_t>(metadata.size())));
  out.insert(out.end(), metadata.begin(), metadata.end());
  for (uint32_t bits : sample_bits) append_u32_le(out, bits);
  return out;
}

}  // namespace pellora::apple_speech_worker
