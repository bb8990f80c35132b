// The nine exported items of the speech framework that must all be present before the bridge
// touches any of its types, in the order they are probed. The framework library exports each under
// exactly this name (with C linkage), so the bridge finds them by name in whatever images are loaded.
//
// PELLORA_SPEECH_FRAMEWORK_SYMBOLS(X) expands X(name) once per item, for the side that exports them.
#pragma once

#include <array>
#include <cstddef>

#define PELLORA_SPEECH_FRAMEWORK_SYMBOLS(X)                  \
  X(SpeechModule_protocol_descriptor)                        \
  X(SpeechTranscriber_type_descriptor)                       \
  X(SpeechTranscriber_Result_type_descriptor)                \
  X(SpeechTranscriber_ReportingOption_type_descriptor)       \
  X(SpeechTranscriber_ResultAttributeOption_type_descriptor) \
  X(SpeechAnalyzer_Options_type_descriptor)                  \
  X(AnalyzerInput_type_descriptor)                           \
  X(DictationTranscriber_ContentHint_type_descriptor)        \
  X(SpeechTranscriber_SpeechModule_conformance)

namespace pellora::speech_bridge {

#define PELLORA_SPEECH_SYMBOL_NAME(name) #name,
// requiredSpeechSymbols: the protocol SpeechModule; the class SpeechTranscriber; the records
// SpeechTranscriber.Result; the enumerations SpeechTranscriber.ReportingOption and
// SpeechTranscriber.ResultAttributeOption; the records SpeechAnalyzer.Options, AnalyzerInput and
// DictationTranscriber.ContentHint; and last the conformance of SpeechTranscriber to SpeechModule,
// without which the transcriber cannot be handed to an analyzer.
inline constexpr std::array<const char*, 9> REQUIRED_SPEECH_SYMBOLS = {
    PELLORA_SPEECH_FRAMEWORK_SYMBOLS(PELLORA_SPEECH_SYMBOL_NAME)};
#undef PELLORA_SPEECH_SYMBOL_NAME

}  // namespace pellora::speech_bridge
