/*
 * Drives call_input_state with scripted providers that record whether they were called, then
 * checks both the JSON text and which calls were made; also checks the precedence in
 * resolve_mic_live and the compact JSON form.
 */
#include "helpers/mic-check/call_input_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helpers/mic-check/compact_json.h"

namespace pellora::mic_check {
namespace {

TEST(CallInputState, AsksOnlyWhatTheEarlierAnswersLeaveOpen) {
  // An absent list stands for a provider that could not answer, and it prints as null.
  const std::optional<PidList> none;
  struct Case {
    std::optional<bool> device;
    std::optional<PidList> inputs;
    std::optional<PidList> outputs;
    bool inputs_asked, outputs_asked;
    std::string json;
  } cases[] = {
      {false, PidList{812}, PidList{1}, false, false,
       R"({"active_input_pids":[],"active_output_pids":null,"device_active":false,"mic_live":false})"},
      {std::nullopt, none, PidList{1}, true, false,
       R"({"active_input_pids":null,"active_output_pids":null,"device_active":null,"mic_live":false})"},
      {true, none, PidList{1}, true, false,
       R"({"active_input_pids":null,"active_output_pids":null,"device_active":true,"mic_live":true})"},
      {true, PidList{}, PidList{1}, true, false,
       R"({"active_input_pids":[],"active_output_pids":null,"device_active":true,"mic_live":false})"},
      {std::nullopt, PidList{}, PidList{1}, true, false,
       R"({"active_input_pids":[],"active_output_pids":null,"device_active":null,"mic_live":false})"},
      {true, PidList{812}, PidList{812, 97}, true, true,
       R"({"active_input_pids":[812],"active_output_pids":[812,97],"device_active":true,"mic_live":true})"},
      {std::nullopt, PidList{812, 812}, PidList{}, true, true,
       R"({"active_input_pids":[812,812],"active_output_pids":[],"device_active":null,"mic_live":true})"},
      {true, PidList{812}, none, true, true,
       R"({"active_input_pids":[812],"active_output_pids":null,"device_active":true,"mic_live":true})"},
  };
  // In the first case the idle device keeps the input provider from being called, so its 812 never
  // appears and an empty list is reported instead; a PID listed twice, as in the 812, 812 case, is
  // printed twice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The flags are reset for each case, and the lambdas capture them and c by reference, so each
    // call reports into this iteration.
    bool inputs_asked = false, outputs_asked = false;
    const CallInputState state = call_input_state(
        [&] { return c.device; },
        [&] {
          inputs_asked = true;
          return c.inputs;
        },
        [&] {
          outputs_asked = true;
          return c.outputs;
        });
    // The object is wrapped in a JsonValue only to get its text.
    EXPECT_EQ(JsonValue(state).to_string(), c.json);
    EXPECT_EQ(inputs_asked, c.inputs_asked);
    EXPECT_EQ(outputs_asked, c.outputs_asked);
  }
}

TEST(ResolveMicLive, InputPidsThenDeviceThenFalse) {
  // A known empty list beats an active device, and a listed PID beats an idle one.
  EXPECT_FALSE(resolve_mic_live(PidList{}, true));
  EXPECT_TRUE(resolve_mic_live(PidList{3}, false));
  EXPECT_TRUE(resolve_mic_live(std::nullopt, true));
  EXPECT_FALSE(resolve_mic_live(std::nullopt, std::nullopt));
}

TEST(CompactJson, SortedKeysEscapesAndNesting) {
  const JsonValue value(JsonValue::Object{
      {"b", JsonValue(JsonValue::Array{JsonValue(int64_t(-1)), JsonValue(), JsonValue(false)})},
      {"a\"\\\n\x01", JsonValue(JsonValue::Object{})},
      {"B", JsonValue(int64_t(2147483647))},
  });
  EXPECT_EQ(value.to_string(), R"({"B":2147483647,"a\"\\\n\u0001":{},"b":[-1,null,false]})");
}

}  // namespace
}  // namespace pellora::mic_check
