// Asserts: the line server answers each command with one valid line and stops as its status says.
//
// In full: the call-input line server answers each "full" or "device" line (with LF or CR LF) with exactly one line,
// a JSON object for "full" and, over the harness's tree with one capture stream running, "1" for "device"; it stops with status 2 at the first other line
// and with 0 at the end of its input.
//
// The sound hardware it looks at is a fixed ALSA tree with one capture stream running.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/mic-check/mic_check.h"
#include "json/value.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_files.h"

namespace {

namespace fs = std::filesystem;


void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

bool made_tree() {
  const fs::path root = make_scratch_folder("mic-check-fuzz");
  write(root / "card0/pcm0c/sub0/status", "state: RUNNING\nowner_pid   : 4242\ntrigger_time: 1.0\n");
  write(root / "card0/pcm0c/sub0/hw_params", "access: RW_INTERLEAVED\nchannels: 2\nrate: 48000 (48000/1)\n");
  write(root / "card0/pcm0p/sub0/status", "closed\n");
  write(root / "card0/pcm0p/sub0/hw_params", "closed\n");
  setenv("PELLORA_ASOUND_ROOT", root.c_str(), 1);
  return true;
}

// The lines the server must answer: those before the first that is neither command.
struct Expected {
  std::vector<std::string> commands;
  bool refused = false;
};

Expected expected_of(std::string_view input) {
  Expected expected;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line != "full" && line != "device") {
      expected.refused = true;
      break;
    }
    expected.commands.emplace_back(line);
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool tree = made_tree();
  (void)tree;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  if (in == nullptr) return 0;  // fmemopen refuses an empty buffer
  char* output = nullptr;
  size_t output_size = 0;
  std::FILE* out = open_memstream(&output, &output_size);
  check(out != nullptr);
  const int status = pellora::mic_check::serve_call_input(in, out);
  std::fclose(in);
  std::fclose(out);
  const std::string answers(output, output_size);
  std::free(output);

  const Expected expected = expected_of(std::string_view(reinterpret_cast<const char*>(data), size));
  check(status == (expected.refused ? 2 : 0));
  std::string_view rest = answers;
  for (const std::string& command : expected.commands) {
    const size_t end = rest.find('\n');
    check(end != std::string_view::npos);
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (command == "device") {
      check(line == "1");  // the tree's one capture stream runs
    } else {
      auto value = pellora::json::parse(line, 8);
      check(value.ok() && value->type() == pellora::json::Type::kObject);
    }
  }
  check(rest.empty());
  return 0;
}
