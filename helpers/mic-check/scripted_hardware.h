// For tests: an audio hardware layer scripted property by property.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "helpers/mic-check/audio_probes.h"

namespace pellora::mic_check {

// A layer that answers from a table of property values or failing statuses, and logs the data reads.
class ScriptedHardware final : public AudioHardware {
 public:
  // Stores a copy of `bytes` under the exact (object, selector, scope) key, replacing any earlier
  // value. Both get methods look up by that full key, so a value set in one scope is unavailable
  // in every other.
  void set_bytes(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                 std::vector<unsigned char> bytes) {
    properties_[{object, selector, scope}] = std::move(bytes);
  }
  // Packs each ID as 4 raw bytes under the global scope. An empty list still stores a zero-length
  // property, which reports size 0 rather than unavailable.
  void set_ids(AudioObjectID object, AudioObjectPropertySelector selector, const std::vector<AudioObjectID>& ids) {
    std::vector<unsigned char> bytes(ids.size() * 4);
    if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
    set_bytes(object, selector, kAudioObjectPropertyScopeGlobal, bytes);
  }
  void set_u32(AudioObjectID object, AudioObjectPropertySelector selector, uint32_t value) {
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    set_bytes(object, selector, kAudioObjectPropertyScopeGlobal, bytes);
  }
  // The input stream configuration: one buffer per entry, with that many channels.
  void set_input_channels(AudioObjectID device, const std::vector<uint32_t>& channels) {
    // The bytes hold a 4-byte count first, then one AudioBuffer per entry from the offset of
    // mBufferDescriptions. Each buffer carries its channel count, then 0 and nullptr for its other
    // members: {2, 1} gives count 2 and two descriptions.
    std::vector<unsigned char> bytes(offsetof(AudioBufferList, mBufferDescriptions) + channels.size() * sizeof(AudioBuffer));
    const uint32_t count = uint32_t(channels.size());
    std::memcpy(bytes.data(), &count, 4);
    for (size_t i = 0; i < channels.size(); ++i) {
      const AudioBuffer buffer{channels[i], 0, nullptr};
      std::memcpy(bytes.data() + offsetof(AudioBufferList, mBufferDescriptions) + i * sizeof(AudioBuffer), &buffer,
                  sizeof buffer);
    }
    set_bytes(device, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, bytes);
  }
  // The size answers but the data read fails.
  void fail_data(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    failing_data_.insert({object, selector, scope});
  }

  // The size query answers `size`, whatever the data holds.
  void report_size(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   uint32_t size) {
    // A reported size takes effect only for a key that also has bytes set, since the size query
    // looks up the data first.
    reported_sizes_[{object, selector, scope}] = size;
  }

  // Matches object and selector only, so a read in any scope counts, and failed reads count too.
  bool was_read(AudioObjectID object, AudioObjectPropertySelector selector) const {
    return std::count(reads_.begin(), reads_.end(), std::pair(object, selector)) > 0;
  }
  uint32_t last_requested_size() const { return last_requested_size_; }

  // Logs no read and never consults fail_data, so a key marked failing still reports its size.
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  uint32_t* size) const override {
    const auto found = properties_.find({object, address.mSelector, address.mScope});
    if (found == properties_.end()) return kAudioStandInPropertyUnavailable;
    const auto reported = reported_sizes_.find(found->first);
    *size = reported != reported_sizes_.end() ? reported->second : uint32_t(found->second.size());
    return kAudioHardwareNoError;
  }
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t* size,
                             void* data) const override {
    // The read and the caller's capacity are recorded before any lookup, so failed reads are
    // logged as well.
    reads_.emplace_back(object, address.mSelector);
    last_requested_size_ = *size;
    const Key key{object, address.mSelector, address.mScope};
    const auto found = properties_.find(key);
    if (found == properties_.end() || failing_data_.count(key) > 0) return kAudioStandInPropertyUnavailable;
    // Copies at most the caller's capacity and writes back the count copied. With 12 stored bytes
    // and *size 8, eight bytes are copied and *size becomes 8; a capacity of 16 gets all 12.
    const size_t n = std::min<size_t>(*size, found->second.size());
    if (n > 0) std::memcpy(data, found->second.data(), n);
    *size = uint32_t(n);
    return kAudioHardwareNoError;
  }

 private:
  using Key = std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>;
  std::map<Key, std::vector<unsigned char>> properties_;
  std::map<Key, uint32_t> reported_sizes_;
  std::set<Key> failing_data_;
  // Mutable so that the const get overrides can record their calls.
  mutable std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> reads_;
  mutable uint32_t last_requested_size_ = 0;
};

}  // namespace pellora::mic_check
