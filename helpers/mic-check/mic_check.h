// The command line of vantel-mic-check: one answer per run, or a line server that answers one command per
// line of standard input. Nothing is ever written to standard error.
#pragma once

#include <cstdio>

#include "helpers/mic-check/audio_probes.h"

namespace pellora::mic_check {

enum class CallInputMode {
  serve,                // --serve-call-input
  device_input_active,  // --device-input-active
  call_input_state,     // --call-input-state
  active_input_pids,    // --active-input-pids
  mic_live,             // none of the flags
};

// The flags are tried in the order above, each against every argument (argv[0] included); the first flag
// present decides and every other argument is ignored.
CallInputMode choose_call_input_mode(int argc, const char* const* argv);

// "1" or "0".
const char* flag_text(bool value);

// Runs the mode, reading commands from `in` (line server only) and writing answers to `out`; returns the
// process's exit status: 0, or 2 when an answer is refused (undeterminable activity or input processes
// in the one-shot modes, an unknown line-server command).
int run_call_input_mode(CallInputMode mode, std::FILE* in, std::FILE* out);

// Answers "full" and "device" lines until the end of input (0) or an unknown command (2), flushing
// after every answer.
int serve_call_input(std::FILE* in, std::FILE* out);

void print_call_input_state(std::FILE* out);

// Prefers the recording processes, then device activity: unlike the state's "mic_live", a recording
// process counts even when the device reports idle.
void print_mic_live(std::FILE* out, const AudioHardware& hardware = system_audio_hardware());

}  // namespace pellora::mic_check
