#include "native/speech_bridge/transcription_runner.h"

#include <mutex>
#include <semaphore>
#include <thread>

#include "native/speech_bridge/bridge_error.h"
#include "platform/speech/task_runtime.h"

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
    // A failure that escaped the recognition (out of memory in the framework) is a failed run like any
    // other: it is answered with its text.
    Result<BridgeTranscriptionResponse> outcome = make_error("");
    try {
      outcome = recognition(*samples, mode, locale, ensure_assets);
    } catch (...) {
      outcome = make_error(platform::speech::escaped_failure_text());
    }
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
