// The framework's exported type items. Programs prove that the framework is loaded by finding these
// names among the loaded images before they touch any of its calls, so the names are part of the
// library's interface and never change.
#include <cstdint>

// What each exported item describes: its kind and its name in the framework.
struct PelloraSpeechTypeItem {
  uint32_t kind;  // 1 protocol, 2 class, 3 record, 4 enumeration, 5 conformance
  const char* name;
};

#define PELLORA_EXPORTED_TYPE(symbol, kind, name)                                           \
  extern "C" {                                                                              \
  __attribute__((visibility("default"))) extern const PelloraSpeechTypeItem symbol;         \
  const PelloraSpeechTypeItem symbol = {kind, name};                                        \
  }

PELLORA_EXPORTED_TYPE(SpeechModule_protocol_descriptor, 1, "SpeechModule")
PELLORA_EXPORTED_TYPE(SpeechTranscriber_type_descriptor, 2, "SpeechTranscriber")
PELLORA_EXPORTED_TYPE(SpeechTranscriber_Result_type_descriptor, 3, "SpeechTranscriber.Result")
PELLORA_EXPORTED_TYPE(SpeechTranscriber_ReportingOption_type_descriptor, 4, "SpeechTranscriber.ReportingOption")
PELLORA_EXPORTED_TYPE(SpeechTranscriber_ResultAttributeOption_type_descriptor, 4,
                      "SpeechTranscriber.ResultAttributeOption")
PELLORA_EXPORTED_TYPE(SpeechAnalyzer_Options_type_descriptor, 3, "SpeechAnalyzer.Options")
PELLORA_EXPORTED_TYPE(AnalyzerInput_type_descriptor, 3, "AnalyzerInput")
PELLORA_EXPORTED_TYPE(DictationTranscriber_ContentHint_type_descriptor, 4, "DictationTranscriber.ContentHint")
PELLORA_EXPORTED_TYPE(SpeechTranscriber_SpeechModule_conformance, 5, "SpeechTranscriber: SpeechModule")
