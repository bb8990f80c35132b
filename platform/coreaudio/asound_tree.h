// Reads ALSA's description of the sound cards (the /proc/asound layout: cardC/pcmD{c,p}/subN/status and
// hw_params). Every function reads the tree afresh; none keeps state.
//
// Only a path that does not exist (ENOENT) counts as absent; every other failure to read a part of the
// tree the readers need makes them answer none. Files are read only when they are regular files, so a
// FIFO or device in their place fails the read instead of blocking it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::platform::coreaudio {

// The root the tree is read from: PELLORA_ASOUND_ROOT when it is set and not empty, else /proc/asound.
std::string asound_root();

enum class StreamDirection { capture, playback };

// One PCM stream directory, cardC/pcmD{c,p}.
struct PcmStream {
  uint32_t card = 0;
  uint32_t device = 0;
  StreamDirection direction = StreamDirection::capture;

  bool operator==(const PcmStream&) const = default;
};

// Card and device numbers above these are not taken for PCM streams (ALSA's own limits are far lower).
inline constexpr uint32_t MAX_CARD_NUMBER = 0x1fff;
inline constexpr uint32_t MAX_DEVICE_NUMBER = 0x7fff;

// What one substream's status and hardware parameters say.
struct SubstreamState {
  bool open = false;
  bool running = false;
  // The owning process; none when the status names no owner or names 0 (a process this PID namespace
  // cannot see).
  std::optional<int32_t> owner_pid;
  // Channels of the current hardware parameters; 1 while the substream is not configured.
  uint32_t channels = 1;
};

// Every PCM stream of every card, by card, then device, then capture before playback. A missing root is
// a system without sound cards (no streams); none when a folder of the tree cannot be read, or a card or
// stream name is not a folder.
std::optional<std::vector<PcmStream>> list_pcm_streams(const std::string& root);

// Whether the stream's directory exists; none when that cannot be told.
std::optional<bool> pcm_stream_exists(const std::string& root, const PcmStream& stream);

// The stream's substreams in number order; none when the stream's directory, a substream's status or its
// hardware parameters cannot be read, or a status is not understood. A stream whose directory does not
// exist has no substreams.
std::optional<std::vector<SubstreamState>> read_substreams(const std::string& root, const PcmStream& stream);

// A substream status file's meaning: "closed", or an open substream's "state:" and "owner_pid" lines.
// None for a text that is neither.
std::optional<SubstreamState> parse_substream_status(std::string_view text);

// The "channels:" line of a hw_params file; none when the substream is not configured.
std::optional<uint32_t> parse_hw_params_channels(std::string_view text);

}  // namespace pellora::platform::coreaudio
