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

constexpr size_t MAX_FILES = 64;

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
  reset_scratch_tree(root());
  const std::vector<ScratchPiece> pieces = scratch_pieces(input);
  for (size_t i = 0; i < std::min(pieces.size(), MAX_FILES); ++i) {
    const ScratchPiece& piece = pieces[i];
    if (auto status = parse_substream_status(piece.contents)) check_substream(*status);
    if (auto channels = parse_hw_params_channels(piece.contents)) check(*channels >= 1);
    if (plain_relative_path(piece.path, true)) lay_out_scratch_piece(root(), piece);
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
