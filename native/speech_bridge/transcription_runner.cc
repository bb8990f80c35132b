#include "native/speech_bridge/transcription_runner.h"

#include <mutex>
#include <semaphore>
#include <thread>

#include "native/speech_bridge/bridge_error.h"

namespace pellora::speech_bridge {

namespace {

// The hand-over cell between the task and the blocked caller. The task writes `value` once, under the
// lock, then signals; the caller reads it once, under the lock, after the signal. An empty value stands
// for an answer that could not be encoded.
struct ResponseBox {
  std::mutex lock;
  std::optional<std::string> value;
  std::binary_semaphore done{0};
};

void transcription_task_body(const std::shared_ptr<const std::vector<float>>& samples, const std::string& mode,
                             const std::string& locale, bool ensure_assets, Recognition recognition,
                             ResponseBox& box) {
  std::string bytes;
  try {
    Result<BridgeTranscriptionResponse> outcome = recognition(*samples, mode, locale, ensure_assets);
    Result<std::string> encoded =
        outcome.ok() ? encode_transcription_response(*outcome)
                     : encode_transcription_response(make_failure_response(mode, locale, ensure_assets, outcome.error()));
    if (encoded.ok()) bytes = std::move(*encoded);
  } catch (...) {
    // Out of memory while answering: the caller sees no answer, as for an encoding that failed.
    bytes.clear();
  }
  {
    const std::lock_guard<std::mutex> held(box.lock);
    box.value = std::move(bytes);
  }
  box.done.release();
}

}  // namespace

// No recognition is linked into this build: the flow over the speech framework plugs in here. Until
// it does, the only way to get here is a process in which the framework's nine symbols resolve, and
// such a run answers as a system without the framework does.
Result<BridgeTranscriptionResponse> run_transcription(const std::vector<float>&, std::string_view, std::string_view,
                                                      bool) {
  return make_error(bridge_error_text(SPEECH_TYPES_UNAVAILABLE));
}

std::optional<std::string> run_transcription_synchronously(std::shared_ptr<const std::vector<float>> samples,
                                                           std::string mode, std::string locale, bool ensure_assets,
                                                           Recognition recognition) {
  auto box = std::make_shared<ResponseBox>();
  try {
    std::thread([samples, mode = std::move(mode), locale = std::move(locale), ensure_assets, recognition, box] {
      transcription_task_body(samples, mode, locale, ensure_assets, recognition, *box);
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  box->done.acquire();
  std::optional<std::string> value;
  {
    const std::lock_guard<std::mutex> held(box->lock);
    value = std::move(box->value);
  }
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace pellora::speech_bridge
