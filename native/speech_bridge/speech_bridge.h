/* The speech half of the platform bridge module: its two C entry points.
 *
 * pellora_apple_speech_transcribe_pcm turns one buffer of 16 kHz mono float samples into one JSON
 * transcription result. It copies the samples before use and keeps no reference to them. It returns
 * a buffer of exactly *out_length bytes (no terminator) that stays the bridge's: the caller reads it
 * and hands it back through pellora_apple_speech_free_response with the same length. NULL means the
 * arguments were refused or no answer could be encoded; *out_length is written only when the result
 * is not NULL. Recognition failures are not NULL: they are answers with "runtimeSupported" false.
 *
 * ensure_assets: exactly 1 asks the bridge to install missing language assets first.
 *
 * pellora_apple_speech_free_response zero-fills and releases a buffer returned above; a NULL
 * response or a length below 1 does nothing. */
#ifndef PELLORA_NATIVE_SPEECH_BRIDGE_SPEECH_BRIDGE_H_
#define PELLORA_NATIVE_SPEECH_BRIDGE_SPEECH_BRIDGE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint8_t* pellora_apple_speech_transcribe_pcm(const float* samples, intptr_t sample_count, const char* mode,
                                             const char* locale, int32_t ensure_assets, intptr_t* out_length);

void pellora_apple_speech_free_response(uint8_t* response, intptr_t length);

#ifdef __cplusplus
}
#endif

#endif /* PELLORA_NATIVE_SPEECH_BRIDGE_SPEECH_BRIDGE_H_ */
