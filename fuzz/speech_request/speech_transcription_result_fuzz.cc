// Asserts: an answer the worker accepts is one the bridge writes again, reading back byte for byte.
//
// In full: the bridge's answer that the worker reads (object or array form) is one the bridge's
// own writer can write again, and what it writes reads back to the same record byte for byte; a lone segment is
// read too, ending in a value or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/common/fuzz_check.h"
#include "native/speech_bridge/transcription_response.h"
#include "native/speech_bridge/transcription_result.h"

namespace {

using namespace pellora;

std::span<const uint8_t> bytes_of(const std::string& text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> json(data, size);
  auto response = apple_speech_worker::read_apple_speech_transcription_result(json);
  if (response.ok()) {
    // The reader takes only valid UTF-8 texts, so the writer cannot refuse what it read.
    auto written = speech_bridge::encode_transcription_response(*response);
    check(written.ok());
    auto again = apple_speech_worker::read_apple_speech_transcription_result(bytes_of(*written));
    check(again.ok());
    auto rewritten = speech_bridge::encode_transcription_response(*again);
    check(rewritten.ok() && *rewritten == *written);
  }
  // The segment reader checks the form only (an empty text reads): it must end in a value or an error.
  (void)apple_speech_worker::read_apple_speech_transcript_segment(json);
  return 0;
}
