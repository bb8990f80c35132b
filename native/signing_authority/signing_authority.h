// The code-signing authority exports of the platform bridge module (C linkage).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1: this process's own code satisfies the trusted-distribution requirement (a trusted anchor and the
// signing team); 0: its signature is valid but misses the requirement; -1: the requirement, the own code
// object or the check failed otherwise (for instance an unsigned or altered program).
int32_t pellora_current_process_is_trusted_distribution(void);

// 0 when the code at bundle_path validly satisfies the bundle requirement (team, anchor and desktop
// identifier, checked with the strict flags) and the code at executable_path has the expected 20-byte
// code-directory hash; 22 (EINVAL) when expected_cdhash_length is not 20 or an argument is null; 13
// (EACCES) for every other failure. The paths are NUL-terminated UTF-8. The two names are one function.
int32_t pellora_validate_graph_authority_bundle(const char* bundle_path, const char* executable_path,
                                                const uint8_t* expected_cdhash, intptr_t expected_cdhash_length);
int32_t pellora_validate_apple_speech_authority_bundle(const char* bundle_path, const char* executable_path,
                                                       const uint8_t* expected_cdhash,
                                                       intptr_t expected_cdhash_length);

#ifdef __cplusplus
}
#endif
