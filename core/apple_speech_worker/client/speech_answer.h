// What the speech worker's answer means to a script that runs the speech client: the answer is
// printed whatever it says, and the exit status tells words from a failure and from silence.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pellora::tools {

// The client's exit statuses beside 0 (words, or the echo receipt), 1 (no answer: a file, the
// worker or the session failed) and 2 (a usage mistake).
inline constexpr int SPEECH_ANSWER_FAILED = 3;  // the worker answered with a failure ("runtimeSupported" false)
inline constexpr int SPEECH_ANSWER_SILENT = 4;  // recognition ran and found nothing to transcribe

struct SpeechAnswerOutcome {
  int status = 0;
  std::string message;  // for standard error, empty for status 0
};

// The outcome of the worker's answer to a request that asked for recognition (`echo` false) or for
// the transport receipt (`echo` true, always 0 once it arrived).
SpeechAnswerOutcome judge_speech_answer(std::span<const uint8_t> answer, bool echo);

}  // namespace pellora::tools
