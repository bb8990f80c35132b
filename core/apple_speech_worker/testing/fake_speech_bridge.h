// A stand-in for the speech bridge's two C functions, linked into tests of the request processor
// instead of the real bridge. Each test sets what the next call answers and then inspects what the
// processor passed and handed back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellora::apple_speech_worker::testing {

struct FakeSpeechBridge {
  // What pellora_apple_speech_transcribe_pcm answers: nullopt answers NULL; otherwise a buffer
  // owned by the fake holding these bytes, with their count as the out length unless
  // reported_length says otherwise.
  std::optional<std::vector<uint8_t>> answer;
  std::optional<intptr_t> reported_length;

  // What the processor passed.
  int transcribe_calls = 0;
  std::vector<float> samples;
  intptr_t sample_count = 0;
  std::string mode;
  std::string locale;
  int32_t ensure_assets = -1;
  intptr_t out_length_on_entry = -1;

  // What the processor handed back. The fake zero-fills its buffer as the real bridge does, so a
  // test can see whether the processor kept a copy or a reference.
  int free_calls = 0;
  bool freed_own_buffer = false;
  intptr_t freed_length = 0;
  std::vector<uint8_t> buffer;
};

// The fake's state, reset for each test by reset_fake_speech_bridge().
FakeSpeechBridge& fake_speech_bridge();
void reset_fake_speech_bridge();

}  // namespace pellora::apple_speech_worker::testing
