#include "platform/coreaudio/asound_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <tuple>

namespace pellora::platform::coreaudio {
namespace {

// Status and hw_params files are a few hundred bytes; anything far larger is not one of them.
constexpr size_t MAX_PROC_FILE_BYTES = 65536;

enum class DirRead { ok, missing, failed };

DirRead read_dir_names(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errno == ENOENT ? DirRead::missing : DirRead::failed;
  errno = 0;
  while (const dirent* entry = readdir(dir)) names->emplace_back(entry->d_name);
  const bool failed = errno != 0;
  closedir(dir);
  return failed ? DirRead::failed : DirRead::ok;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + size_t(n) > MAX_PROC_FILE_BYTES) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  close(fd);
  return text;
}

// A decimal number without sign or leading zeros, at most `max`.
std::optional<uint32_t> parse_number(std::string_view digits, uint32_t max) {
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > max) return std::nullopt;
  return value;
}

// "<prefix><number>" names, such as card0 or sub1.
std::optional<uint32_t> numbered_name(std::string_view name, std::string_view prefix, uint32_t max) {
  if (!name.starts_with(prefix)) return std::nullopt;
  return parse_number(name.substr(prefix.size()), max);
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `line(key, value)` for every "key: value" line of a proc file.
template <typename F>
void for_each_field(std::string_view text, F&& line) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view row = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t colon = row.find(':');
    if (colon == std::string_view::npos) continue;
    line(trim(row.substr(0, colon)), trim(row.substr(colon + 1)));
  }
}

std::string card_path(const std::string& root, uint32_t card) { return root + "/card" + std::to_string(card); }

std::string stream_path(const std::string& root, const PcmStream& stream) {
  return card_path(root, stream.card) + "/pcm" + std::to_string(stream.device) +
         (stream.direction == StreamDirection::capture ? "c" : "p");
}

}  // namespace

std::string asound_root() {
  const char* root = std::getenv("PELLORA_ASOUND_ROOT");
  return root != nullptr && root[0] != '\0' ? std::string(root) : std::string("/proc/asound");
}

std::optional<std::vector<PcmStream>> list_pcm_streams(const std::string& root) {
  std::vector<std::string> entries;
  switch (read_dir_names(root, &entries)) {
    case DirRead::missing: return std::vector<PcmStream>();
    case DirRead::failed: return std::nullopt;
    case DirRead::ok: break;
  }
  std::vector<PcmStream> streams;
  for (const std::string& entry : entries) {
    // The card's id names (e.g. "PCH") are links to the same directories; only cardC is counted.
    const std::optional<uint32_t> card = numbered_name(entry, "card", MAX_CARD_NUMBER);
    if (!card || !is_directory(root + "/" + entry)) continue;
    std::vector<std::string> card_entries;
    if (read_dir_names(root + "/" + entry, &card_entries) != DirRead::ok) return std::nullopt;
    for (std::string_view name : card_entries) {
      if (name.size() < 5 || (name.back() != 'c' && name.back() != 'p')) continue;
      const StreamDirection direction = name.back() == 'c' ? StreamDirection::capture : StreamDirection::playback;
      name.remove_suffix(1);
      const std::optional<uint32_t> device = numbered_name(name, "pcm", MAX_DEVICE_NUMBER);
      if (!device) continue;
      PcmStream stream{*card, *device, direction};
      if (is_directory(stream_path(root, stream))) streams.push_back(stream);
    }
  }
  std::sort(streams.begin(), streams.end(), [](const PcmStream& a, const PcmStream& b) {
    return std::tuple(a.card, a.device, a.direction != StreamDirection::capture) <
           std::tuple(b.card, b.device, b.direction != StreamDirection::capture);
  });
  return streams;
}

bool pcm_stream_exists(const std::string& root, const PcmStream& stream) {
  return is_directory(stream_path(root, stream));
}

std::optional<SubstreamState> parse_substream_status(std::string_view text) {
  if (trim(text) == "closed") return SubstreamState{};
  SubstreamState state;
  bool has_state = false;
  for_each_field(text, [&](std::string_view key, std::string_view value) {
    if (key == "state") {
      has_state = true;
      state.running = value == "RUNNING";
    } else if (key == "owner_pid") {
      const std::optional<uint32_t> pid = parse_number(value, uint32_t(INT32_MAX));
      if (pid && *pid > 0) state.owner_pid = int32_t(*pid);
    }
  });
  if (!has_state) return std::nullopt;
  state.open = true;
  return state;
}

std::optional<uint32_t> parse_hw_params_channels(std::string_view text) {
  std::optional<uint32_t> channels;
  for_each_field(text, [&](std::string_view key, std::string_view value) {
    if (key == "channels") {
      const std::optional<uint32_t> n = parse_number(value, UINT32_MAX);
      if (n && *n > 0) channels = n;
    }
  });
  return channels;
}

std::optional<std::vector<SubstreamState>> read_substreams(const std::string& root, const PcmStream& stream) {
  const std::string path = stream_path(root, stream);
  std::vector<std::string> entries;
  if (read_dir_names(path, &entries) != DirRead::ok) return std::nullopt;
  std::vector<std::pair<uint32_t, std::string>> numbered;
  for (const std::string& entry : entries) {
    const std::optional<uint32_t> n = numbered_name(entry, "sub", UINT32_MAX);
    if (n && is_directory(path + "/" + entry)) numbered.emplace_back(*n, path + "/" + entry);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<SubstreamState> substreams;
  for (const auto& [number, sub_path] : numbered) {
    const std::optional<std::string> status_text = read_small_file(sub_path + "/status");
    if (!status_text) return std::nullopt;
    std::optional<SubstreamState> state = parse_substream_status(*status_text);
    if (!state) return std::nullopt;
    if (const std::optional<std::string> params = read_small_file(sub_path + "/hw_params")) {
      if (const std::optional<uint32_t> channels = parse_hw_params_channels(*params)) state->channels = *channels;
    }
    substreams.push_back(*state);
  }
  return substreams;
}

}  // namespace pellora::platform::coreaudio
