// Asserts: an ALSA tree lists each PCM stream once, in order, and every substream it reads is consistent.
//
// In full: reading an ALSA procfs tree made from the input lists each PCM stream once, in card, device, then
// capture-before-playback order, each of which exists; every substream read is open when running, names a positive
// owner when it names one, and has at least one channel. Each file's text is also read alone by the status and
// hw_params readers, under the same rules.
//
// Input: files separated by the byte 0x1E, each "relative/path\ncontents". Paths use letters, digits, "_",
// "-", "." and "/" only, never "..": a path ending in "/" makes a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <tuple>

#include "platform/coreaudio/asound_tree.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_files.h"

namespace {

using namespace pellora::platform::coreaudio;
namespace fs = std::filesystem;

constexpr char FILE_SEPARATOR = '\x1e';
constexpr size_t MAX_FILES = 64;


bool plain_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos) return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

void check_substream(const SubstreamState& state) {
  check(state.open || !state.running);
  check(!state.owner_pid || *state.owner_pid > 0);
  check(state.channels >= 1);
}

const std::string& root() {
  static const std::string path = [] {
    return (make_scratch_folder("asound-fuzz") / "asound").string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::error_code ignored;
  fs::remove_all(root(), ignored);
  fs::create_directories(root());
  size_t files = 0;
  for (size_t start = 0; start <= input.size() && files < MAX_FILES; ++files) {
    const size_t end = std::min(input.size(), input.find(FILE_SEPARATOR, start));
    const std::string_view piece = input.substr(start, end - start);
    start = end + 1;
    const size_t newline = piece.find('\n');
    const std::string_view path = piece.substr(0, newline);
    const std::string_view contents = newline == std::string_view::npos ? "" : piece.substr(newline + 1);
    if (auto status = parse_substream_status(contents)) check_substream(*status);
    if (auto channels = parse_hw_params_channels(contents)) check(*channels >= 1);
    if (!plain_path(path)) continue;
    const std::string full = root() + "/" + std::string(path);
    if (path.back() == '/') {
      fs::create_directories(full, ignored);
    } else {
      fs::create_directories(fs::path(full).parent_path(), ignored);
      write_scratch_file(full, contents);
    }
  }

  const auto streams = list_pcm_streams(root());
  if (!streams) return 0;
  for (size_t i = 0; i < streams->size(); ++i) {
    const PcmStream& stream = (*streams)[i];
    check(stream.card <= MAX_CARD_NUMBER && stream.device <= MAX_DEVICE_NUMBER);
    if (i > 0) {
      const PcmStream& before = (*streams)[i - 1];
      const auto key = [](const PcmStream& s) {
        return std::tuple(s.card, s.device, s.direction == StreamDirection::playback);
      };
      check(key(before) < key(stream));
    }
    check(pcm_stream_exists(root(), stream) == std::optional<bool>(true));
    if (auto substreams = read_substreams(root(), stream)) {
      for (const SubstreamState& state : *substreams) check_substream(state);
    }
  }
  return 0;
}
