#include "platform/coreaudio/audio_hardware.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/coreaudio/asound_tree.h"

namespace pellora::platform::coreaudio {
namespace {

// Object identifiers carry what they name, so that an identifier from one read still means the same
// stream or process in the next read without any state kept between calls:
//   device:  01 | card (14 bits) | device (15 bits) | 1 for capture
//   process: 001 | PID (29 bits)
constexpr AudioObjectID KIND_MASK_DEVICE = 0xc0000000;
constexpr AudioObjectID DEVICE_TAG = 0x40000000;
constexpr AudioObjectID KIND_MASK_PROCESS = 0xe0000000;
constexpr AudioObjectID PROCESS_TAG = 0x20000000;
// Linux never hands out a PID above this (PID_MAX_LIMIT).
constexpr uint32_t MAX_PID = 4194304;

AudioObjectID device_object(const PcmStream& stream) {
  return DEVICE_TAG | (stream.card << 16) | (stream.device << 1) |
         (stream.direction == StreamDirection::capture ? 1u : 0u);
}

std::optional<PcmStream> device_of(AudioObjectID object) {
  if ((object & KIND_MASK_DEVICE) != DEVICE_TAG) return std::nullopt;
  const uint32_t card = (object >> 16) & 0x3fff;
  if (card > MAX_CARD_NUMBER) return std::nullopt;
  return PcmStream{card, (object >> 1) & 0x7fff,
                   (object & 1) != 0 ? StreamDirection::capture : StreamDirection::playback};
}

std::optional<int32_t> process_of(AudioObjectID object) {
  if ((object & KIND_MASK_PROCESS) != PROCESS_TAG) return std::nullopt;
  const uint32_t pid = object & ~KIND_MASK_PROCESS;
  if (pid == 0 || pid > MAX_PID) return std::nullopt;
  return int32_t(pid);
}

// EPERM: the process lives but belongs to another user. Never 0 or negative: kill would take those for
// process groups.
bool process_alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

struct ProcessActivity {
  int32_t pid = 0;
  bool input = false;
  bool output = false;
};

struct ProcessTable {
  std::vector<ProcessActivity> processes;
  std::unordered_map<int32_t, size_t> index;  // PID to position in `processes`

  ProcessActivity& add(int32_t pid) {
    index.emplace(pid, processes.size());
    return processes.emplace_back(ProcessActivity{pid});
  }
  const ProcessActivity* find(int32_t pid) const {
    const auto found = index.find(pid);
    return found == index.end() ? nullptr : &processes[found->second];
  }
};

// Every process that owns an open substream, in the order found, then the calling process unless it
// owns one: like the platform's list, which holds every client of the audio layer and so always the
// caller. None when some stream cannot be read or some open substream has no known owner: none named, or
// one that no longer lives (ALSA names the process that opened the substream, which may have handed its
// descriptor on and ended). A list without the real user would be wrong, not short.
std::optional<ProcessTable> read_processes(const std::string& root) {
  const std::optional<std::vector<PcmStream>> streams = list_pcm_streams(root);
  if (!streams) return std::nullopt;
  ProcessTable table;
  for (const PcmStream& stream : *streams) {
    const std::optional<std::vector<SubstreamState>> substreams = read_substreams(root, stream);
    if (!substreams) return std::nullopt;
    for (const SubstreamState& sub : *substreams) {
      if (!sub.open) continue;
      if (!sub.owner_pid || uint32_t(*sub.owner_pid) > MAX_PID) return std::nullopt;
      const auto known = table.index.find(*sub.owner_pid);
      ProcessActivity* owner = known != table.index.end() ? &table.processes[known->second] : nullptr;
      if (owner == nullptr) {
        if (!process_alive(*sub.owner_pid)) return std::nullopt;
        owner = &table.add(*sub.owner_pid);
      }
      if (sub.running) (stream.direction == StreamDirection::capture ? owner->input : owner->output) = true;
    }
  }
  if (table.find(getpid()) == nullptr) table.add(getpid());
  return table;
}

// One look at the processes of the tree. A probe reads the process list and then a property or two of
// every process; answering all of them from one look keeps the probe linear in the number of processes,
// where a look per property made it quadratic. Each answer is given once per look: asking the same
// question again takes a new look, so that a caller asking a process again sees it as it is now.
struct ProcessLook {
  std::string root;
  std::optional<ProcessTable> table;  // none: the tree could not be read
  std::unordered_set<uint64_t> answered;
};

// A question: which object, which property, and its size or its data.
uint64_t question(AudioObjectID object, AudioObjectPropertySelector selector, bool data) {
  uint64_t property = 0;
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput: property = 1; break;
    case kAudioProcessPropertyIsRunningOutput: property = 2; break;
    case kAudioProcessPropertyPID: property = 3; break;
    default: break;  // the process list
  }
  return (uint64_t(object) << 3) | (property << 1) | (data ? 1 : 0);
}

// The latest look, shared by every question, and its lock: the layer stays safe to call from several
// threads.
std::mutex latest_look_mutex;
std::optional<ProcessLook> latest_look;

// Calls `answer(look)` with a look that has not yet answered `asked`.
template <typename F>
OSStatus with_process_look(const std::string& root, uint64_t asked, F&& answer) {
  const std::lock_guard<std::mutex> lock(latest_look_mutex);
  std::optional<ProcessLook>& look = latest_look;
  if (!look || look->root != root || look->answered.contains(asked)) {
    look.emplace(ProcessLook{root, read_processes(root), {}});
  }
  look->answered.insert(asked);
  return answer(static_cast<const ProcessLook&>(*look));
}

// A property's value before it is laid out in the caller's bytes.
struct Value {
  enum class Kind { object_list, uint32, buffer_list, empty } kind = Kind::empty;
  std::vector<AudioObjectID> objects;
  uint32_t number = 0;
  std::vector<uint32_t> channels;  // one entry per buffer
};

OSStatus system_property(const AudioObjectPropertyAddress& address, bool data, Value* value) {
  if (address.mScope != kAudioObjectPropertyScopeGlobal) return kAudioStandInPropertyUnavailable;
  const std::string root = asound_root();
  value->kind = Value::Kind::object_list;
  switch (address.mSelector) {
    case kAudioHardwarePropertyDevices: {
      const std::optional<std::vector<PcmStream>> streams = list_pcm_streams(root);
      if (!streams) return kAudioStandInTreeUnreadable;
      for (const PcmStream& stream : *streams) value->objects.push_back(device_object(stream));
      return kAudioHardwareNoError;
    }
    case kAudioHardwarePropertyProcessObjectList:
      return with_process_look(root, question(kAudioObjectSystemObject, address.mSelector, data),
                               [&](const ProcessLook& look) {
                                 if (!look.table) return kAudioStandInPropertyUnavailable;
                                 for (const ProcessActivity& p : look.table->processes) {
                                   value->objects.push_back(PROCESS_TAG | uint32_t(p.pid));
                                 }
                                 return kAudioHardwareNoError;
                               });
    default:
      return kAudioStandInPropertyUnavailable;
  }
}

OSStatus device_property(const PcmStream& stream, const AudioObjectPropertyAddress& address, Value* value) {
  const std::string root = asound_root();
  const std::optional<bool> exists = pcm_stream_exists(root, stream);
  if (!exists) return kAudioStandInTreeUnreadable;
  if (!*exists) return kAudioHardwareBadObjectError;
  if (address.mSelector == kAudioDevicePropertyStreamConfiguration &&
      address.mScope == kAudioObjectPropertyScopeInput) {
    if (stream.direction == StreamDirection::playback) return kAudioHardwareNoError;  // no input streams
    const std::optional<std::vector<SubstreamState>> substreams = read_substreams(root, stream);
    if (!substreams) return kAudioStandInTreeUnreadable;
    value->kind = Value::Kind::buffer_list;
    for (const SubstreamState& sub : *substreams) value->channels.push_back(sub.channels);
    return kAudioHardwareNoError;
  }
  if (address.mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere &&
      address.mScope == kAudioObjectPropertyScopeGlobal) {
    const std::optional<std::vector<SubstreamState>> substreams = read_substreams(root, stream);
    if (!substreams) return kAudioStandInTreeUnreadable;
    value->kind = Value::Kind::uint32;
    for (const SubstreamState& sub : *substreams) value->number |= sub.running ? 1u : 0u;
    return kAudioHardwareNoError;
  }
  return kAudioStandInPropertyUnavailable;
}

OSStatus process_property(int32_t pid, const AudioObjectPropertyAddress& address, bool data, Value* value) {
  const AudioObjectPropertySelector selector = address.mSelector;
  if (address.mScope != kAudioObjectPropertyScopeGlobal ||
      (selector != kAudioProcessPropertyIsRunningInput && selector != kAudioProcessPropertyIsRunningOutput &&
       selector != kAudioProcessPropertyPID)) {
    return kAudioStandInPropertyUnavailable;
  }
  return with_process_look(
      asound_root(), question(PROCESS_TAG | uint32_t(pid), selector, data), [&](const ProcessLook& look) {
        if (!look.table) return kAudioStandInPropertyUnavailable;
        ProcessActivity activity{pid};
        if (const ProcessActivity* found = look.table->find(pid)) {
          activity = *found;
        } else if (!process_alive(pid)) {
          return kAudioHardwareBadObjectError;
        }
        // A live process that has closed its streams since the list was read is simply idle.
        value->kind = Value::Kind::uint32;
        if (selector == kAudioProcessPropertyPID) {
          value->number = uint32_t(pid);
        } else {
          value->number = (selector == kAudioProcessPropertyIsRunningInput ? activity.input : activity.output) ? 1 : 0;
        }
        return kAudioHardwareNoError;
      });
}

// `data` tells a data read from a size query.
OSStatus evaluate(AudioObjectID object, const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                  const void* qualifier, bool data, Value* value) {
  if (address == nullptr || qualifier_size != 0 || qualifier != nullptr) return kAudioStandInIllegalArgument;
  if (address->mElement != kAudioObjectPropertyElementMain) return kAudioStandInPropertyUnavailable;
  if (object == kAudioObjectSystemObject) return system_property(*address, data, value);
  if (const std::optional<PcmStream> stream = device_of(object)) return device_property(*stream, *address, value);
  if (const std::optional<int32_t> pid = process_of(object)) return process_property(*pid, *address, data, value);
  return kAudioHardwareBadObjectError;
}

constexpr size_t BUFFER_LIST_HEADER = offsetof(AudioBufferList, mBufferDescriptions);

std::optional<uint32_t> byte_size(const Value& value) {
  switch (value.kind) {
    case Value::Kind::empty: return 0;
    case Value::Kind::uint32: return sizeof(uint32_t);
    case Value::Kind::object_list:
      if (value.objects.size() > UINT32_MAX / sizeof(AudioObjectID)) return std::nullopt;
      return uint32_t(value.objects.size() * sizeof(AudioObjectID));
    case Value::Kind::buffer_list:
      if (value.channels.size() > (UINT32_MAX - BUFFER_LIST_HEADER) / sizeof(AudioBuffer)) return std::nullopt;
      return uint32_t(BUFFER_LIST_HEADER + value.channels.size() * sizeof(AudioBuffer));
  }
  return std::nullopt;
}

}  // namespace
}  // namespace pellora::platform::coreaudio

using pellora::platform::coreaudio::Value;

extern "C" OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                   const AudioObjectPropertyAddress* address,
                                                   uint32_t qualifier_size, const void* qualifier,
                                                   uint32_t* size) {
  if (size == nullptr) return kAudioStandInIllegalArgument;
  Value value;
  const OSStatus status =
      pellora::platform::coreaudio::evaluate(object, address, qualifier_size, qualifier, false, &value);
  if (status != kAudioHardwareNoError) return status;
  const std::optional<uint32_t> needed = pellora::platform::coreaudio::byte_size(value);
  if (!needed) return kAudioStandInTreeUnreadable;
  *size = *needed;
  return kAudioHardwareNoError;
}

extern "C" OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                               uint32_t qualifier_size, const void* qualifier,
                                               uint32_t* size, void* data) {
  if (size == nullptr || (data == nullptr && *size != 0)) return kAudioStandInIllegalArgument;
  Value value;
  const OSStatus status =
      pellora::platform::coreaudio::evaluate(object, address, qualifier_size, qualifier, true, &value);
  if (status != kAudioHardwareNoError) return status;
  const std::optional<uint32_t> needed = pellora::platform::coreaudio::byte_size(value);
  if (!needed) return kAudioStandInTreeUnreadable;
  auto* out = static_cast<unsigned char*>(data);
  switch (value.kind) {
    case Value::Kind::empty:
      *size = 0;
      return kAudioHardwareNoError;
    case Value::Kind::object_list: {
      const size_t fit = std::min<size_t>(value.objects.size(), *size / sizeof(AudioObjectID));
      if (fit > 0) std::memcpy(out, value.objects.data(), fit * sizeof(AudioObjectID));
      *size = uint32_t(fit * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    case Value::Kind::uint32:
      if (*size < sizeof(uint32_t)) return kAudioStandInBufferTooSmall;
      std::memcpy(out, &value.number, sizeof value.number);
      *size = sizeof(uint32_t);
      return kAudioHardwareNoError;
    case Value::Kind::buffer_list: {
      if (*size < *needed) return kAudioStandInBufferTooSmall;
      std::memset(out, 0, *needed);
      const uint32_t count = uint32_t(value.channels.size());
      std::memcpy(out + offsetof(AudioBufferList, mBufferCount), &count, sizeof count);
      for (size_t i = 0; i < value.channels.size(); ++i) {
        const AudioBuffer buffer{value.channels[i], 0, nullptr};
        std::memcpy(out + pellora::platform::coreaudio::BUFFER_LIST_HEADER + i * sizeof(AudioBuffer), &buffer,
                    sizeof buffer);
      }
      *size = *needed;
      return kAudioHardwareNoError;
    }
  }
  return kAudioStandInTreeUnreadable;
}
