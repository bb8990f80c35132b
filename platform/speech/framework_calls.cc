// The library's side of framework_calls.h: the one exported table of its calls.
#include "platform/speech/framework_calls.h"

namespace pellora::platform::speech {

// Declared extern "C" with default visibility so dlsym finds the table by the unmangled name
// SPEECH_FRAMEWORK_CALLS_SYMBOL.
extern "C" __attribute__((visibility("default"))) const SpeechFrameworkCalls pellora_speech_framework_calls;

// Members follow the struct's order; layout comes first so a loader can reject a table of another
// shape before calling through it.
const SpeechFrameworkCalls pellora_speech_framework_calls = {
    SPEECH_FRAMEWORK_CALLS_LAYOUT,
    &system_version_at_least,
    &make_speech_transcriber,
    &make_dictation_transcriber,
    &speech_transcriber_is_available,
    &asset_inventory_status,
    &asset_installation_request,
    &make_speech_analyzer,
    &best_available_audio_format,
    &speech_model_root,
    &set_speech_model_root_for_testing,
    &set_decoding_pause_for_testing,
    &make_audio_converter,
    &submit_to_task_pool,
    &current_thread_is_in_task_pool,
};

}  // namespace pellora::platform::speech
