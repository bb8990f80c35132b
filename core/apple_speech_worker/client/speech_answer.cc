#include "core/apple_speech_worker/client/speech_answer.h"

#include "native/speech_bridge/transcription_result.h"

namespace pellora::tools {

SpeechAnswerOutcome judge_speech_answer(std::span<const uint8_t> answer, bool echo) {
  if (echo) return {};
  auto result = apple_speech_worker::read_apple_speech_transcription_result(answer);
  // The worker passes on only answers of this form; anything else is no answer.
  if (!result.ok()) return {1, "the worker's answer is not a transcription result"};
  if (!result->runtime_supported) {
    return {SPEECH_ANSWER_FAILED, "the worker answered with a failure: " + result->error.value_or("(no reason given)")};
  }
  // A run that heard nothing is a success with the error text of an empty result.
  if (result->error || result->segments.empty()) {
    return {SPEECH_ANSWER_SILENT, "the recording holds nothing the recogniser could transcribe: " +
                                      result->error.value_or("no words")};
  }
  return {};
}

}  // namespace pellora::tools
