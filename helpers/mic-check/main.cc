// vantel-mic-check: whether the microphone is live, and which processes record or play audio.
#include <cstdio>

#include "helpers/mic-check/mic_check.h"
#include "platform/appkit/application.h"

int main(int argc, char** argv) {
  using pellora::platform::appkit::NSApplication;
  // Before anything else: the helper must never show in the Dock nor become the active application.
  NSApplication::sharedApplication()->setActivationPolicy(pellora::platform::appkit::NSApplicationActivationPolicyProhibited);
  const int status = pellora::mic_check::run_call_input_mode(
      pellora::mic_check::choose_call_input_mode(argc, argv), stdin, stdout);
  std::fflush(stdout);
  return status;
}
