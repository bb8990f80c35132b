/*
 * Spells out a bridge error's case name and its textual form: the name, then the message in double
 * quotes inside parentheses.
 */
#include "native/speech_bridge/bridge_error.h"

namespace pellora::speech_bridge {

std::string_view bridge_error_case_name(BridgeErrorCase error_case) {
  switch (error_case) {
    case BridgeErrorCase::invalidInput:
      return "invalidInput";
    case BridgeErrorCase::unsupportedRuntime:
      return "unsupportedRuntime";
    case BridgeErrorCase::speechFailure:
      return "speechFailure";
  }
  // A value outside the three cases is named speechFailure.
  return "speechFailure";
}

std::string bridge_error_text(const BridgeError& error) {
  std::string text(bridge_error_case_name(error.error_case));
  text += "(\"";
  text += error.message;
  text += "\")";
  return text;
}

}  // namespace pellora::speech_bridge
