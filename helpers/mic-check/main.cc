// vantel-mic-check: whether the microphone is live, and which processes record or play audio.
#include <cstdio>

#include "base/usage.h"
#include "helpers/mic-check/mic_check.h"
#include "platform/appkit/application.h"

namespace {

constexpr const char* USAGE =
    "usage: vantel-mic-check [--call-input-state | --device-input-active | --active-input-pids | "
    "--serve-call-input]\n";

}  // namespace

int main(int argc, char** argv) {
  if (pellora::asks_for_help(argc, argv)) return pellora::print_usage(USAGE);
  using pellora::platform::appkit::NSApplication;
  // Before anything else: the helper must never show in the Dock nor become the active application.
  NSApplication::sharedApplication()->setActivationPolicy(pellora::platform::appkit::NSApplicationActivationPolicyProhibited);
  const int status = pellora::mic_check::run_call_input_mode(
      pellora::mic_check::choose_call_input_mode(argc, argv), stdin, stdout);
  std::fflush(stdout);
  return status;
}
