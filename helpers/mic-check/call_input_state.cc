/*
 * Gathers the call-input state from three injected providers, asking each one only when the
 * earlier answers leave it open, and folds the answers into one JSON object in which an unanswered
 * provider shows as null.
 */
#include "helpers/mic-check/call_input_state.h"

namespace pellora::mic_check {

bool resolve_mic_live(const std::optional<PidList>& input_pids, std::optional<bool> device_active) {
  // A known list outranks the device: an empty list with an active device gives false, and PID 812
  // with an idle device gives true.
  if (input_pids) return has_pids(*input_pids);
  return device_active.value_or(false);
}

CallInputState call_input_state(const DeviceActivityProvider& device_activity, const PidsProvider& input_pids,
                                const PidsProvider& output_pids) {
  const std::optional<bool> device = device_activity();
  // An idle device means nobody records: the process list is not worth reading.
  const std::optional<PidList> inputs = device == false ? std::optional<PidList>(PidList()) : input_pids();
  const bool mic_live = resolve_mic_live(inputs, device);
  std::optional<PidList> outputs;
  // An unknown or empty input list leaves the output provider unasked and its key null.
  if (inputs && has_pids(*inputs)) outputs = output_pids();
  return CallInputState{
      {"active_input_pids", json_value_or_null(inputs)},
      {"active_output_pids", json_value_or_null(outputs)},
      {"device_active", json_value_or_null(device)},
      {"mic_live", JsonValue(mic_live)},
  };
}

JsonValue json_value_or_null(const std::optional<bool>& value) { return value ? JsonValue(*value) : JsonValue(); }

JsonValue json_value_or_null(const std::optional<PidList>& value) {
  if (!value) return JsonValue();
  JsonValue::Array pids;
  pids.reserve(value->size());
  for (const Pid pid : *value) pids.emplace_back(int64_t(pid));
  return JsonValue(std::move(pids));
}

}  // namespace pellora::mic_check
