#include "core/apple_speech_worker/speech_request_processor.h"

#include <string>

#include "core/apple_speech_worker/speech_request_format.h"
#include "core/apple_speech_worker/speech_request_frame.h"
#include "native/speech_bridge/transcription_result.h"
#include "core/apple_speech_worker/transport_receipt.h"
#include "native/speech_bridge/bridge_limits.h"
#include "native/speech_bridge/speech_bridge.h"

namespace pellora::apple_speech_worker {
namespace {

// Every frame this worker accepts is one the bridge takes: same sample rate, no more samples.
static_assert(static_cast<int64_t>(MAX_SAMPLE_COUNT) == speech_bridge::MAX_SAMPLE_COUNT);
static_assert(SPEECH_SAMPLE_RATE_HZ == speech_bridge::SPEECH_SAMPLE_RATE_HZ);

// Hands a bridge answer back on every path out of the processor once the bridge has returned.
class BridgeAnswer {
 public:
  BridgeAnswer(uint8_t* bytes, intptr_t length) : bytes_(bytes), length_(length) {}
  ~BridgeAnswer() {
    if (bytes_ != nullptr) pellora_apple_speech_free_response(bytes_, length_);
  }
  BridgeAnswer(const BridgeAnswer&) = delete;
  BridgeAnswer& operator=(const BridgeAnswer&) = delete;

  const uint8_t* bytes() const { return bytes_; }
  intptr_t length() const { return length_; }

 private:
  uint8_t* bytes_;
  intptr_t length_;
};

Error bridge_response_invalid() { return make_error("Apple Speech bridge response was invalid"); }

Result<std::vector<uint8_t>> transcribe(const DecodedSpeechRequest& request) {
  // The bridge takes C texts: a NUL inside would silently cut them short.
  const std::string mode(apple_speech_mode_text(request.mode));
  if (mode.find('\0') != std::string::npos) return make_error("Apple Speech mode was invalid");
  const std::string locale = request.locale;
  if (locale.find('\0') != std::string::npos) return make_error("Apple Speech locale was invalid");

  intptr_t out_length = 0;
  uint8_t* raw = pellora_apple_speech_transcribe_pcm(request.samples.data(),
                                                     static_cast<intptr_t>(request.sample_count), mode.c_str(),
                                                     locale.c_str(), request.ensure_assets ? 1 : 0, &out_length);
  // Even an answer of the wrong length is handed back, so the bridge can wipe what it holds.
  const BridgeAnswer answer(raw, out_length);
  if (answer.bytes() == nullptr || answer.length() < 1 ||
      static_cast<uint64_t>(answer.length()) > MAX_BRIDGE_RESPONSE_BYTES) {
    return make_error("Apple Speech bridge returned an invalid bounded response");
  }
  const std::span<const uint8_t> bytes(answer.bytes(), static_cast<size_t>(answer.length()));
  if (!read_apple_speech_transcription_result(bytes).ok()) return bridge_response_invalid();
  // The client gets the bridge's own bytes, not a re-encoding of what was read.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

Result<std::vector<uint8_t>> process_speech_request(std::span<const uint8_t> request) {
  auto decoded = read_speech_request_frame(request);
  if (!decoded.ok()) return std::move(decoded).take_error();
  if (decoded->transport_acceptance_echo) {
    // The frame ends with exactly the sample bytes.
    const size_t sample_bytes = SPEECH_SAMPLE_BYTES * static_cast<size_t>(decoded->sample_count);
    return write_transport_receipt(decoded->sample_count, request.last(sample_bytes));
  }
  return transcribe(*decoded);
}

}  // namespace pellora::apple_speech_worker
