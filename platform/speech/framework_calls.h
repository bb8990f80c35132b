// The speech framework library's calls as one table, the only thing besides its nine type items that
// the library exports. Programs do not link the library: the loader (framework_loader.h) opens it at
// start when it is there, and every call of speech_framework.h, audio.h and task_runtime.h that a
// program makes goes through this table. A program on a system without the library (or without
// pocketsphinx's libraries) therefore still starts and runs, and learns from the missing type items
// that the framework is absent.
//
// The table is found by the name SPEECH_FRAMEWORK_CALLS_SYMBOL; `layout` must equal
// SPEECH_FRAMEWORK_CALLS_LAYOUT, so a program never calls through a table of another shape.
#pragma once

#include <cstdint>

#include "platform/speech/audio.h"
#include "platform/speech/speech_framework.h"
#include "platform/speech/task_runtime.h"

namespace pellora::platform::speech {

inline constexpr const char* SPEECH_FRAMEWORK_CALLS_SYMBOL = "pellora_speech_framework_calls";
inline constexpr uint32_t SPEECH_FRAMEWORK_CALLS_LAYOUT = 3;

namespace speech = ::pellora::platform::speech;

struct SpeechFrameworkCalls {
  uint32_t layout;
  decltype(&speech::system_version_at_least) system_version_at_least;
  decltype(&speech::make_speech_transcriber) make_speech_transcriber;
  decltype(&speech::make_dictation_transcriber) make_dictation_transcriber;
  decltype(&speech::speech_transcriber_is_available) speech_transcriber_is_available;
  decltype(&speech::asset_inventory_status) asset_inventory_status;
  decltype(&speech::asset_installation_request) asset_installation_request;
  decltype(&speech::make_speech_analyzer) make_speech_analyzer;
  decltype(&speech::best_available_audio_format) best_available_audio_format;
  decltype(&speech::speech_model_root) speech_model_root;
  decltype(&speech::set_speech_model_root_for_testing) set_speech_model_root_for_testing;
  decltype(&speech::set_decoding_pause_for_testing) set_decoding_pause_for_testing;
  decltype(&speech::make_audio_converter) make_audio_converter;
  decltype(&speech::submit_to_task_pool) submit_to_task_pool;
  decltype(&speech::current_thread_is_in_task_pool) current_thread_is_in_task_pool;
};

}  // namespace pellora::platform::speech
