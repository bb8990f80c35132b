// The synchronous runner: the bridge's C entry is called on the worker's connection queue and must
// answer there, while recognition is asynchronous and must never run on that thread. The runner starts
// the recognition as a detached task and blocks the caller until the task has handed over exactly one
// encoded answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "native/speech_bridge/transcription_response.h"

namespace pellora::speech_bridge {

// A recognition run: the complete answer, or the textual form of the error it raised (a BridgeError's,
// or the platform's own description).
using Recognition = Result<BridgeTranscriptionResponse> (*)(const std::vector<float>& samples, std::string_view mode,
                                                            std::string_view locale, bool ensure_assets);

// The recognition over the speech framework (recognition_flow.cc); the entry reaches it only after
// the framework's types were found. It checks the system version and the types once more itself.
Result<BridgeTranscriptionResponse> run_transcription(const std::vector<float>& samples, std::string_view mode,
                                                      std::string_view locale, bool ensure_assets);

// Runs `recognition` on a detached thread of its own and waits, without a time-out (the worker's
// wall-clock ceiling bounds the wait), for its answer: the response encoded, or when the run failed
// the failure answer for mode, locale and ensure_assets with the run's error text. Returns nothing when
// no answer could be encoded or the task could not be started. The task shares the samples and keeps
// them alive until it ends.
std::optional<std::string> run_transcription_synchronously(std::shared_ptr<const std::vector<float>> samples,
                                                           std::string mode, std::string locale, bool ensure_assets,
                                                           Recognition recognition = &run_transcription);

}  // namespace pellora::speech_bridge
