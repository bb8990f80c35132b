/*
 * Reads the audio hardware layer through the AudioHardware interface: system_audio_hardware gives
 * the real layer, and tests give a scripted one. A list read asks for the size first, then fetches
 * into a buffer the request can never overrun. A single value is read straight into a zeroed
 * uint32_t or Pid. input_channel_count and device_input_active build on these reads to decide
 * whether any input device runs. process_pids_with_flag walks the process objects for a
 * running-input or running-output flag. Every failed read becomes none rather than a guess.
 */
#include "helpers/mic-check/audio_probes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace pellora::mic_check {
namespace {

// Forwards each call to the system's layer, with no qualifier.
class SystemAudioHardware final : public AudioHardware {
 public:
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  uint32_t* size) const override {
    return AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, size);
  }
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t* size,
                             void* data) const override {
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, size, data);
  }
};

// The address of `selector` in `scope` on the main element, the only element any probe reads.
AudioObjectPropertyAddress main_element(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace

const AudioHardware& system_audio_hardware() {
  // A function-local static: the language builds it once, even when first calls race, and the
  // reference stays valid for the rest of the program.
  static const SystemAudioHardware hardware;
  return hardware;
}

OSStatus fill_object_id_buffer(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t* size,
                               std::vector<AudioObjectID>& ids, const AudioHardware& hardware) {
  // An empty vector gives no buffer to hand over, so the layer is not called at all.
  if (ids.empty()) return kAudioHardwareBadObjectError;
  // A size that is not a whole number of entries must not let the layer write past the last entry.
  const size_t storage = ids.size() * sizeof(AudioObjectID);
  *size = uint32_t(std::min<size_t>(*size, storage));
  return hardware.get_property_data(object, address, size, ids.data());
}

std::optional<std::vector<AudioObjectID>> read_audio_object_ids(AudioObjectPropertySelector selector,
                                                                AudioObjectID object, AudioObjectPropertyScope scope,
                                                                const AudioHardware& hardware) {
  const AudioObjectPropertyAddress address = main_element(selector, scope);
  uint32_t size = 0;
  if (hardware.get_property_data_size(object, address, &size) != kAudioHardwareNoError) return std::nullopt;
  // Integer division drops a trailing partial entry: 7 bytes give 1 entry, and 3 bytes give 0.
  const size_t count = size / sizeof(AudioObjectID);
  if (count < 1) return std::vector<AudioObjectID>();
  std::vector<AudioObjectID> ids(count, 0);
  // size still holds the reported byte count; fill_object_id_buffer trims it to count * 4 itself.
  if (fill_object_id_buffer(object, address, &size, ids, hardware) != kAudioHardwareNoError) return std::nullopt;
  return ids;
}

std::optional<uint32_t> read_uint32_property(AudioObjectPropertySelector selector, AudioObjectID object,
                                             AudioObjectPropertyScope scope, const AudioHardware& hardware) {
  uint32_t value = 0;
  // size is passed in and out. The value starts at 0, so any bytes the layer leaves unwritten read
  // as zero.
  uint32_t size = sizeof value;
  if (hardware.get_property_data(object, main_element(selector, scope), &size, &value) != kAudioHardwareNoError) {
    return std::nullopt;
  }
  return value;
}

std::optional<Pid> read_process_pid(AudioObjectID process, const AudioHardware& hardware) {
  Pid pid = 0;
  uint32_t size = sizeof pid;
  if (hardware.get_property_data(process, main_element(kAudioProcessPropertyPID, kAudioObjectPropertyScopeGlobal),
                                 &size, &pid) != kAudioHardwareNoError) {
    return std::nullopt;
  }
  return pid;
}

std::optional<uint32_t> input_channel_count(AudioObjectID device, const AudioHardware& hardware) {
  const AudioObjectPropertyAddress address =
      main_element(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  uint32_t size = 0;
  if (hardware.get_property_data_size(device, address, &size) != kAudioHardwareNoError) return std::nullopt;
  // A zero size means no input streams: the answer is 0, without a data read.
  if (size == 0) return 0;
  // uint64_t storage gives the buffer list its 8-byte alignment.
  const size_t words = (size_t(size) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  const std::unique_ptr<uint64_t[]> storage(new uint64_t[words]());
  // fetched comes back holding the bytes actually written, kept apart from size so that the two
  // can be compared.
  uint32_t fetched = size;
  if (hardware.get_property_data(device, address, &fetched, storage.get()) != kAudioHardwareNoError) {
    return std::nullopt;
  }
  // The count must fit the bytes the layer wrote, and so must every buffer it announces: a configuration
  // that shrank since the size was asked fills less than was asked for.
  const auto* bytes = reinterpret_cast<const unsigned char*>(storage.get());
  uint32_t buffers = 0;
  // Writing more than was asked for, or too few bytes to hold the count itself, fails the whole
  // read.
  if (fetched > size || fetched < sizeof buffers) return std::nullopt;
  // memcpy reads each field at its offset without treating the buffer as an AudioBufferList
  // object.
  std::memcpy(&buffers, bytes + offsetof(AudioBufferList, mBufferCount), sizeof buffers);
  constexpr size_t header = offsetof(AudioBufferList, mBufferDescriptions);
  // Every announced buffer must lie wholly within the fetched bytes. A header plus room for one
  // AudioBuffer, with a count of 2, fails. Dividing rather than multiplying keeps the bound itself
  // from overflowing.
  if (buffers > 0 && (fetched < header || buffers > (fetched - header) / sizeof(AudioBuffer))) return std::nullopt;
  uint32_t channels = 0;
  for (uint32_t i = 0; i < buffers; ++i) {
    AudioBuffer buffer;
    std::memcpy(&buffer, bytes + header + size_t(i) * sizeof(AudioBuffer), sizeof buffer);
    // The sum is checked for overflow: channel counts 0xffffffff and 1 fail instead of wrapping to
    // 0.
    if (__builtin_add_overflow(channels, buffer.mNumberChannels, &channels)) return std::nullopt;
  }
  return channels;
}

std::optional<bool> device_input_active(const AudioHardware& hardware) {
  const std::optional<std::vector<AudioObjectID>> devices =
      read_audio_object_ids(kAudioHardwarePropertyDevices, SYSTEM_OBJECT, kAudioObjectPropertyScopeGlobal, hardware);
  if (!devices) return std::nullopt;
  bool failed = false;
  for (const AudioObjectID device : *devices) {
    const std::optional<uint32_t> channels = input_channel_count(device, hardware);
    // An unreadable device is remembered but does not end the loop, because a later running device
    // still answers true.
    if (!channels) {
      failed = true;
      continue;
    }
    // A device without input is skipped, and its running state is never read.
    if (*channels == 0) continue;
    const std::optional<uint32_t> running = read_uint32_property(
        kAudioDevicePropertyDeviceIsRunningSomewhere, device, kAudioObjectPropertyScopeGlobal, hardware);
    if (!running) {
      failed = true;
      continue;
    }
    // One running input device settles it, whatever the devices not yet read would say.
    if (*running != 0) return true;
  }
  // Reaching here means no running input device was found, so the answer is false only when no
  // device failed.
  if (failed) return std::nullopt;
  return false;
}

std::optional<PidList> process_pids_with_flag(AudioObjectPropertySelector selector, const AudioHardware& hardware) {
  // Systems whose layer has no process objects fail here, and the callers fall back to device activity.
  const std::optional<std::vector<AudioObjectID>> objects = read_audio_object_ids(
      kAudioHardwarePropertyProcessObjectList, SYSTEM_OBJECT, kAudioObjectPropertyScopeGlobal, hardware);
  if (!objects) return std::nullopt;
  PidList pids;
  bool answered = false;
  for (const AudioObjectID object : *objects) {
    const std::optional<uint32_t> flag =
        read_uint32_property(selector, object, kAudioObjectPropertyScopeGlobal, hardware);
    // A process that cannot answer the flag is skipped and does not count as answered.
    if (!flag) continue;
    answered = true;
    // Any nonzero flag counts as set, 2 included.
    if (*flag == 0) continue;
    const std::optional<Pid> pid = read_process_pid(object, hardware);
    // PIDs that cannot be read, or are 0 or negative, are dropped. Duplicates are kept in probe
    // order.
    if (pid && *pid > 0) pids.push_back(*pid);
  }
  // An empty process list also ends here as none, since nothing answered.
  if (!answered) return std::nullopt;
  return pids;
}

std::optional<PidList> find_active_input_pids(const AudioHardware& hardware) {
  return process_pids_with_flag(kAudioProcessPropertyIsRunningInput, hardware);
}

std::optional<PidList> find_active_output_pids(const AudioHardware& hardware) {
  return process_pids_with_flag(kAudioProcessPropertyIsRunningOutput, hardware);
}

bool has_pids(const PidList& pids) { return !pids.empty(); }

}  // namespace pellora::mic_check
