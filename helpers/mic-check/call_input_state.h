// The call-input state: device activity, the processes recording and playing, and whether the microphone
// is live, combined so that the cheaper answers spare the dearer reads.
#pragma once

#include <functional>
#include <optional>

#include "helpers/mic-check/audio_probes.h"
#include "helpers/mic-check/compact_json.h"

namespace pellora::mic_check {

// Exactly the keys "active_input_pids", "active_output_pids", "device_active" and "mic_live".
using CallInputState = JsonValue::Object;

using DeviceActivityProvider = std::function<std::optional<bool>()>;
using PidsProvider = std::function<std::optional<PidList>()>;

// The input PIDs decide when known; else the device answer; else false.
bool resolve_mic_live(const std::optional<PidList>& input_pids, std::optional<bool> device_active);

// Asks the device first; the input processes only when the device is not known to be idle, and the output
// processes only when some process records.
CallInputState call_input_state(
    const DeviceActivityProvider& device_activity = [] { return device_input_active(); },
    const PidsProvider& input_pids = [] { return find_active_input_pids(); },
    const PidsProvider& output_pids = [] { return find_active_output_pids(); });

// The value, or JSON null for none.
JsonValue json_value_or_null(const std::optional<bool>& value);
JsonValue json_value_or_null(const std::optional<PidList>& value);

}  // namespace pellora::mic_check
