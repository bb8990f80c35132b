#include "platform/coreaudio/audio_hardware.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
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

struct ProcessActivity {
  int32_t pid = 0;
  bool input = false;
  bool output = false;
};

// Every process that owns an open substream, in the order found. None when some stream cannot be read or
// some open substream names no visible owner: a list without that process would be wrong, not short.
std::optional<std::vector<ProcessActivity>> read_processes(const std::string& root) {
  const std::optional<std::vector<PcmStream>> streams = list_pcm_streams(root);
  if (!streams) return std::nullopt;
  std::vector<ProcessActivity> processes;
  for (const PcmStream& stream : *streams) {
    const std::optional<std::vector<SubstreamState>> substreams = read_substreams(root, stream);
    if (!substreams) return std::nullopt;
    for (const SubstreamState& sub : *substreams) {
      if (!sub.open) continue;
      if (!sub.owner_pid || uint32_t(*sub.owner_pid) > MAX_PID) return std::nullopt;
      ProcessActivity* found = nullptr;
      for (ProcessActivity& p : processes) {
        if (p.pid == *sub.owner_pid) found = &p;
      }
      if (found == nullptr) found = &processes.emplace_back(ProcessActivity{*sub.owner_pid});
      if (sub.running) {
        (stream.direction == StreamDirection::capture ? found->input : found->output) = true;
      }
    }
  }
  return processes;
}

// A property's value before it is laid out in the caller's bytes.
struct Value {
  enum class Kind { object_list, uint32, buffer_list, empty } kind = Kind::empty;
  std::vector<AudioObjectID> objects;
  uint32_t number = 0;
  std::vector<uint32_t> channels;  // one entry per buffer
};

OSStatus system_property(const AudioObjectPropertyAddress& address, Value* value) {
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
    case kAudioHardwarePropertyProcessObjectList: {
      const std::optional<std::vector<ProcessActivity>> processes = read_processes(root);
      if (!processes) return kAudioStandInPropertyUnavailable;
      for (const ProcessActivity& p : *processes) value->objects.push_back(PROCESS_TAG | uint32_t(p.pid));
      return kAudioHardwareNoError;
    }
    default:
      return kAudioStandInPropertyUnavailable;
  }
}

OSStatus device_property(const PcmStream& stream, const AudioObjectPropertyAddress& address, Value* value) {
  const std::string root = asound_root();
  if (!pcm_stream_exists(root, stream)) return kAudioHardwareBadObjectError;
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

OSStatus process_property(int32_t pid, const AudioObjectPropertyAddress& address, Value* value) {
  const AudioObjectPropertySelector selector = address.mSelector;
  if (address.mScope != kAudioObjectPropertyScopeGlobal ||
      (selector != kAudioProcessPropertyIsRunningInput && selector != kAudioProcessPropertyIsRunningOutput &&
       selector != kAudioProcessPropertyPID)) {
    return kAudioStandInPropertyUnavailable;
  }
  const std::optional<std::vector<ProcessActivity>> processes = read_processes(asound_root());
  if (!processes) return kAudioStandInPropertyUnavailable;
  value->kind = Value::Kind::uint32;
  if (selector == kAudioProcessPropertyPID) {
    value->number = uint32_t(pid);
    return kAudioHardwareNoError;
  }
  // A process that has closed its streams since the list was read is simply idle.
  for (const ProcessActivity& p : *processes) {
    if (p.pid == pid) value->number = (selector == kAudioProcessPropertyIsRunningInput ? p.input : p.output) ? 1 : 0;
  }
  return kAudioHardwareNoError;
}

OSStatus evaluate(AudioObjectID object, const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                  const void* qualifier, Value* value) {
  if (address == nullptr || qualifier_size != 0 || qualifier != nullptr) return kAudioStandInIllegalArgument;
  if (address->mElement != kAudioObjectPropertyElementMain) return kAudioStandInPropertyUnavailable;
  if (object == kAudioObjectSystemObject) return system_property(*address, value);
  if (const std::optional<PcmStream> stream = device_of(object)) return device_property(*stream, *address, value);
  if (const std::optional<int32_t> pid = process_of(object)) return process_property(*pid, *address, value);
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
      pellora::platform::coreaudio::evaluate(object, address, qualifier_size, qualifier, &value);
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
      pellora::platform::coreaudio::evaluate(object, address, qualifier_size, qualifier, &value);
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
