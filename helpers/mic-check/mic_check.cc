#include "helpers/mic-check/mic_check.h"

#include <cstring>
#include <optional>
#include <string>

#include "helpers/mic-check/audio_probes.h"
#include "helpers/mic-check/call_input_state.h"

namespace pellora::mic_check {
namespace {

// Longer than any command with its line ending: a line past this is unknown, whatever follows.
constexpr size_t MAX_COMMAND_BYTES = 16;

void print_line(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
}

// Reads one line, up to a line feed or the end of input, without its ending: the line feed, and a
// carriage return right before it or right before the end of input (a carriage return elsewhere is
// part of the line). None at the end of input. Only the first bytes of a line are kept: `overlong`
// tells that more followed.
std::optional<std::string> read_command(std::FILE* in, bool* overlong) {
  std::string line;
  *overlong = false;
  bool any = false;
  for (int c; (c = std::getc(in)) != EOF;) {
    any = true;
    if (c == '\n') break;
    if (line.size() < MAX_COMMAND_BYTES) {
      line.push_back(char(c));
    } else {
      *overlong = true;
    }
  }
  if (!any) return std::nullopt;
  if (!*overlong && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

CallInputMode choose_call_input_mode(int argc, const char* const* argv) {
  static constexpr std::pair<const char*, CallInputMode> FLAGS[] = {
      {"--serve-call-input", CallInputMode::serve},
      {"--device-input-active", CallInputMode::device_input_active},
      {"--call-input-state", CallInputMode::call_input_state},
      {"--active-input-pids", CallInputMode::active_input_pids},
  };
  for (const auto& [flag, mode] : FLAGS) {
    for (int i = 0; i < argc; ++i) {
      if (argv[i] != nullptr && std::strcmp(argv[i], flag) == 0) return mode;
    }
  }
  return CallInputMode::mic_live;
}

const char* flag_text(bool value) { return value ? "1" : "0"; }

void print_call_input_state(std::FILE* out) { print_line(out, JsonValue(call_input_state()).to_string()); }

void print_mic_live(std::FILE* out, const AudioHardware& hardware) {
  const std::optional<PidList> pids = find_active_input_pids(hardware);
  const bool mic = pids ? has_pids(*pids) : device_input_active(hardware).value_or(false);
  print_line(out, flag_text(mic));
}

int serve_call_input(std::FILE* in, std::FILE* out) {
  for (;;) {
    bool overlong = false;
    const std::optional<std::string> line = read_command(in, &overlong);
    if (!line) return 0;
    // Comparing bytes is the same as comparing the UTF-8 text: a line with invalid bytes matches no
    // command either way.
    if (!overlong && *line == "full") {
      print_call_input_state(out);
    } else if (!overlong && *line == "device") {
      const std::optional<bool> device = device_input_active();
      print_line(out, device ? flag_text(*device) : "unknown");
    } else {
      return 2;
    }
    std::fflush(out);
  }
}

int run_call_input_mode(CallInputMode mode, std::FILE* in, std::FILE* out) {
  switch (mode) {
    case CallInputMode::serve:
      return serve_call_input(in, out);
    case CallInputMode::device_input_active: {
      const std::optional<bool> device = device_input_active();
      if (!device) return 2;
      print_line(out, flag_text(*device));
      return 0;
    }
    case CallInputMode::call_input_state:
      print_call_input_state(out);
      return 0;
    case CallInputMode::active_input_pids: {
      const std::optional<PidList> pids = find_active_input_pids();
      if (!pids) return 2;
      for (const Pid pid : *pids) print_line(out, std::to_string(pid));
      return 0;
    }
    case CallInputMode::mic_live:
      print_mic_live(out);
      return 0;
  }
  return 0;
}

}  // namespace pellora::mic_check
