// The C entry of speech_bridge.h with the symbol lookup of its framework probe as a parameter, so that
// tests can stand in for a loaded or partly loaded speech framework.
#pragma once

#include <cstdint>

#include "native/speech_bridge/speech_framework_probe.h"

namespace pellora::speech_bridge {

// pellora_apple_speech_transcribe_pcm is this with lookup_loaded_symbol.
uint8_t* transcribe_pcm(const float* samples, intptr_t sample_count, const char* mode, const char* locale,
                        int32_t ensure_assets, intptr_t* out_length, SymbolLookup lookup) noexcept;

}  // namespace pellora::speech_bridge
