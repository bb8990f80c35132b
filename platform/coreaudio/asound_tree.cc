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

// Only ENOENT means "not there": any other failure (a folder that can be listed but not entered, a link
// loop, a path through a file) leaves the tree's state unknown, and a reader that took it for "absent"
// would report a running microphone as idle.
enum class Lookup { ok, missing, failed };

Lookup failure_of(int error) { return error == ENOENT ? Lookup::missing : Lookup::failed; }

Lookup read_dir_names(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return failure_of(errno);
  errno = 0;
  while (const dirent* entry = readdir(dir)) names->emplace_back(entry->d_name);
  const bool failed = errno != 0;
  closedir(dir);
  return failed ? Lookup::failed : Lookup::ok;
}

// ok only for a folder; anything else in its place is not a tree this reader understands.
Lookup directory_at(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return failure_of(errno);
  return S_ISDIR(st.st_mode) ? Lookup::ok : Lookup::failed;
}

// Reads a regular file whole. Anything else fails without being read: a FIFO or a device in place of a
// proc file would block the caller, or never end. The type is checked before opening, so that no device
// is ever opened, and again on the open descriptor, which O_NONBLOCK keeps from waiting on a FIFO that
// was swapped in between.
Lookup read_small_file(const std::string& path, std::string* text) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return failure_of(errno);
  if (!S_ISREG(st.st_mode)) return Lookup::failed;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failure_of(errno);
  Lookup result = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? Lookup::ok : Lookup::failed;
  char buffer[4096];
  while (result == Lookup::ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text->size() + size_t(n) > MAX_PROC_FILE_BYTES) {
      result = Lookup::failed;
    } else if (n == 0) {
      break;
    } else {
      text->append(buffer, size_t(n));
    }
  }
  close(fd);
  return result;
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
    case Lookup::missing: return std::vector<PcmStream>();
    case Lookup::failed: return std::nullopt;
    case Lookup::ok: break;
  }
  std::vector<PcmStream> streams;
  for (const std::string& entry : entries) {
    // The card's id names (e.g. "PCH") are links to the same directories; only cardC is counted.
    const std::optional<uint32_t> card = numbered_name(entry, "card", MAX_CARD_NUMBER);
    if (!card) continue;
    std::vector<std::string> card_entries;
    switch (read_dir_names(root + "/" + entry, &card_entries)) {
      case Lookup::missing: continue;  // unplugged since the root was listed
      case Lookup::failed: return std::nullopt;
      case Lookup::ok: break;
    }
    for (std::string_view name : card_entries) {
      if (name.size() < 5 || (name.back() != 'c' && name.back() != 'p')) continue;
      const StreamDirection direction = name.back() == 'c' ? StreamDirection::capture : StreamDirection::playback;
      name.remove_suffix(1);
      const std::optional<uint32_t> device = numbered_name(name, "pcm", MAX_DEVICE_NUMBER);
      if (!device) continue;
      PcmStream stream{*card, *device, direction};
      switch (directory_at(stream_path(root, stream))) {
        case Lookup::missing: continue;
        case Lookup::failed: return std::nullopt;
        case Lookup::ok: streams.push_back(stream);
      }
    }
  }
  std::sort(streams.begin(), streams.end(), [](const PcmStream& a, const PcmStream& b) {
    return std::tuple(a.card, a.device, a.direction != StreamDirection::capture) <
           std::tuple(b.card, b.device, b.direction != StreamDirection::capture);
  });
  return streams;
}

std::optional<bool> pcm_stream_exists(const std::string& root, const PcmStream& stream) {
  switch (directory_at(stream_path(root, stream))) {
    case Lookup::ok: return true;
    case Lookup::missing: return false;
    case Lookup::failed: break;
  }
  return std::nullopt;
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
  switch (read_dir_names(path, &entries)) {
    case Lookup::missing: return std::vector<SubstreamState>();  // the stream is gone, and so are its users
    case Lookup::failed: return std::nullopt;
    case Lookup::ok: break;
  }
  std::vector<std::pair<uint32_t, std::string>> numbered;
  for (const std::string& entry : entries) {
    const std::optional<uint32_t> n = numbered_name(entry, "sub", UINT32_MAX);
    if (!n) continue;
    const std::string sub_path = path + "/" + entry;
    switch (directory_at(sub_path)) {
      case Lookup::missing: continue;
      case Lookup::failed: return std::nullopt;
      case Lookup::ok: numbered.emplace_back(*n, sub_path);
    }
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<SubstreamState> substreams;
  substreams.reserve(numbered.size());
  for (const auto& [number, sub_path] : numbered) {
    std::string status_text;
    if (read_small_file(sub_path + "/status", &status_text) != Lookup::ok) return std::nullopt;
    std::optional<SubstreamState> state = parse_substream_status(status_text);
    if (!state) return std::nullopt;
    // Kernels always write hw_params beside status; without one the substream is taken as not configured.
    std::string params;
    switch (read_small_file(sub_path + "/hw_params", &params)) {
      case Lookup::missing: break;
      case Lookup::failed: return std::nullopt;
      case Lookup::ok:
        if (const std::optional<uint32_t> channels = parse_hw_params_channels(params)) state->channels = *channels;
    }
    substreams.push_back(*state);
  }
  return substreams;
}

}  // namespace pellora::platform::coreaudio
