// Probes of the audio hardware layer: is an input device running, and which processes run audio input or
// output. Every probe reads afresh, synchronously, on the caller's thread, and answers a value or none
// (cannot be determined); none is the only way a probe reports a failed read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/coreaudio/audio_hardware.h"

namespace pellora::mic_check {

using Pid = int32_t;
// PIDs in the order the probe found them; the same PID may appear twice.
using PidList = std::vector<Pid>;

// The object the device and process lists are read on.
inline constexpr AudioObjectID SYSTEM_OBJECT = kAudioObjectSystemObject;

// The two calls of the audio hardware layer the probes make, always with element 0 and no qualifier. The
// program uses the system's layer; tests put a scripted one in its place.
class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  virtual OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          uint32_t* size) const = 0;
  virtual OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     uint32_t* size, void* data) const = 0;
};

const AudioHardware& system_audio_hardware();

// A list of object identifiers: the empty list when the property's size holds no whole entry (the data
// is then not read); none when the size or the data cannot be read. Entries the layer did not fill stay 0.
std::optional<std::vector<AudioObjectID>> read_audio_object_ids(
    AudioObjectPropertySelector selector, AudioObjectID object, AudioObjectPropertyScope scope,
    const AudioHardware& hardware = system_audio_hardware());

// Fetches the list into `ids`, asking for at most *size bytes and never more than `ids` holds.
// kAudioHardwareBadObjectError, without asking the layer, when `ids` has no storage.
OSStatus fill_object_id_buffer(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t* size,
                               std::vector<AudioObjectID>& ids, const AudioHardware& hardware);

std::optional<uint32_t> read_uint32_property(AudioObjectPropertySelector selector, AudioObjectID object,
                                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                             const AudioHardware& hardware = system_audio_hardware());

// The PID as read, whatever its sign; the caller judges it.
std::optional<Pid> read_process_pid(AudioObjectID process, const AudioHardware& hardware = system_audio_hardware());

// The sum of the channels over the device's input streams; 0 for a device without input; none when the
// configuration cannot be read or does not hold together.
std::optional<uint32_t> input_channel_count(AudioObjectID device,
                                            const AudioHardware& hardware = system_audio_hardware());

// True as soon as one input-capable device is running somewhere; false only when every device was read
// and none is; none otherwise.
std::optional<bool> device_input_active(const AudioHardware& hardware = system_audio_hardware());

// The PIDs (greater than 0) of the process objects whose `selector` flag is set. None when the process
// list cannot be read, or no process object answered the flag read (an empty list included).
std::optional<PidList> process_pids_with_flag(AudioObjectPropertySelector selector,
                                              const AudioHardware& hardware = system_audio_hardware());

std::optional<PidList> find_active_input_pids(const AudioHardware& hardware = system_audio_hardware());
std::optional<PidList> find_active_output_pids(const AudioHardware& hardware = system_audio_hardware());

bool has_pids(const PidList& pids);

}  // namespace pellora::mic_check
