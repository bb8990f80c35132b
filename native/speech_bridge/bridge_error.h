// The speech bridge's own error and every message it raises. A failure answer carries an error as
// its textual form: the case name, then the message in double quotes inside parentheses, e.g.
//   speechFailure("Apple Speech audio conversion failed.")
// No message holds a quotation mark, a backslash or a control character, so the form needs no
// escaping. Errors raised by the platform carry the platform's own description instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::speech_bridge {

// The case names are the ones the textual form spells out.
enum class BridgeErrorCase : uint8_t {
  invalidInput = 0,        // a mode other than "speech" or "dictation" reached the recognition
  unsupportedRuntime = 1,  // the system is too old, or a speech framework type is missing
  speechFailure = 2,       // buffers, assets, availability, audio format or conversion failed
};

struct BridgeError {
  BridgeErrorCase error_case;
  std::string_view message;  // one of the constants below, which live for the whole process
};

inline constexpr BridgeError UNKNOWN_MODE{BridgeErrorCase::invalidInput, "Unknown Apple Speech mode."};
inline constexpr BridgeError RUNTIME_TOO_OLD{BridgeErrorCase::unsupportedRuntime,
                                             "SpeechAnalyzer APIs require macOS 26.0 or newer at runtime."};
inline constexpr BridgeError SPEECH_TYPES_UNAVAILABLE{BridgeErrorCase::unsupportedRuntime,
                                                      "SpeechAnalyzer types are unavailable on this device."};
inline constexpr BridgeError PCM_BUFFER_ALLOCATION_FAILED{BridgeErrorCase::speechFailure,
                                                          "Failed to allocate private PCM buffer."};
inline constexpr BridgeError SPEECH_TRANSCRIBER_UNAVAILABLE{BridgeErrorCase::speechFailure,
                                                            "SpeechTranscriber unavailable on this device."};
inline constexpr BridgeError DICTATION_TRANSCRIBER_UNSUPPORTED{
    BridgeErrorCase::speechFailure, "DictationTranscriber unsupported for this locale or device."};
inline constexpr BridgeError NO_ASSET_INSTALLATION_REQUEST{
    BridgeErrorCase::speechFailure, "No Apple Speech asset installation request was available."};
inline constexpr BridgeError NO_COMPATIBLE_AUDIO_FORMAT{
    BridgeErrorCase::speechFailure, "No compatible audio format is available for the selected modules."};
inline constexpr BridgeError AUDIO_CONVERTER_CREATION_FAILED{BridgeErrorCase::speechFailure,
                                                             "Failed to create Apple Speech audio converter."};
inline constexpr BridgeError CONVERTED_BUFFER_ALLOCATION_FAILED{BridgeErrorCase::speechFailure,
                                                                "Failed to allocate converted audio buffer."};
inline constexpr BridgeError AUDIO_CONVERSION_FAILED{BridgeErrorCase::speechFailure,
                                                     "Apple Speech audio conversion failed."};

std::string_view bridge_error_case_name(BridgeErrorCase error_case);

// The textual form that goes into a failure answer's "error".
std::string bridge_error_text(const BridgeError& error);

}  // namespace pellora::speech_bridge
