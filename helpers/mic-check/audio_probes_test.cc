/*
 * Drives the audio probes against a ScriptedHardware set up for each case, then checks both the
 * answers and which reads were made. Cases cover lists with partial entries and stream
 * configurations that do not hold together. They also cover when device activity or a PID list
 * counts as undeterminable rather than false or empty, and the order in which PIDs come back.
 */
#include "helpers/mic-check/audio_probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "helpers/mic-check/scripted_hardware.h"

namespace pellora::mic_check {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

constexpr AudioObjectPropertyScope GLOBAL = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope INPUT = kAudioObjectPropertyScopeInput;

TEST(ReadAudioObjectIds, WholeEntriesOnly) {
  ScriptedHardware hw;
  hw.set_bytes(SYSTEM_OBJECT, kAudioHardwarePropertyDevices, GLOBAL, {1, 0, 0, 0, 9, 9, 9});
  // Seven bytes are one entry; the layer is never allowed to write the three stray bytes.
  EXPECT_THAT(read_audio_object_ids(kAudioHardwarePropertyDevices, SYSTEM_OBJECT, GLOBAL, hw),
              Optional(ElementsAre(1u)));
  // The reported 7 bytes were trimmed to the 4 of the one whole entry before the data was asked
  // for.
  EXPECT_EQ(hw.last_requested_size(), 4u);

  ScriptedHardware short_list;
  short_list.set_bytes(SYSTEM_OBJECT, kAudioHardwarePropertyDevices, GLOBAL, {1, 2, 3});
  EXPECT_THAT(read_audio_object_ids(kAudioHardwarePropertyDevices, SYSTEM_OBJECT, GLOBAL, short_list),
              Optional(ElementsAre()));
  // Three bytes hold no whole entry, so the empty list comes back without the data ever being
  // read.
  EXPECT_FALSE(short_list.was_read(SYSTEM_OBJECT, kAudioHardwarePropertyDevices));

  ScriptedHardware failing;
  failing.set_ids(SYSTEM_OBJECT, kAudioHardwarePropertyDevices, {5, 6});
  failing.fail_data(SYSTEM_OBJECT, kAudioHardwarePropertyDevices, GLOBAL);
  // A failing data read answers none. The process-object list, scripted on this layer not at all,
  // answers none as well.
  EXPECT_EQ(read_audio_object_ids(kAudioHardwarePropertyDevices, SYSTEM_OBJECT, GLOBAL, failing), std::nullopt);
  EXPECT_EQ(read_audio_object_ids(kAudioHardwarePropertyProcessObjectList, SYSTEM_OBJECT, GLOBAL, failing),
            std::nullopt);

  std::vector<AudioObjectID> no_storage;
  uint32_t size = 8;
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, GLOBAL, kAudioObjectPropertyElementMain};
  // The error comes back before the layer is consulted, so this layer's scripted failure plays no
  // part.
  EXPECT_EQ(fill_object_id_buffer(SYSTEM_OBJECT, address, &size, no_storage, failing), kAudioHardwareBadObjectError);
}

TEST(InputChannelCount, SumsTheBuffersOfAConfigurationThatHoldsTogether) {
  ScriptedHardware hw;
  hw.set_input_channels(10, {2, 1});
  hw.set_bytes(11, kAudioDevicePropertyStreamConfiguration, INPUT, {});
  hw.set_input_channels(12, {});
  hw.set_input_channels(13, {0xffffffffu, 1});  // more channels than 32 bits count
  hw.set_input_channels(14, {2});
  hw.fail_data(14, kAudioDevicePropertyStreamConfiguration, INPUT);
  std::vector<unsigned char> overclaiming(offsetof(AudioBufferList, mBufferDescriptions) + sizeof(AudioBuffer));
  overclaiming[0] = 2;  // two buffers announced, room for one
  hw.set_bytes(15, kAudioDevicePropertyStreamConfiguration, INPUT, overclaiming);
  // The same, from a layer whose size query promised room for both: the bytes written decide.
  hw.set_bytes(17, kAudioDevicePropertyStreamConfiguration, INPUT, overclaiming);
  hw.report_size(17, kAudioDevicePropertyStreamConfiguration, INPUT, uint32_t(overclaiming.size() + sizeof(AudioBuffer)));

  // Device 10 sums 2 + 1 = 3. Device 11's empty configuration and device 12's zero buffers both
  // count as 0 channels.
  EXPECT_EQ(input_channel_count(10, hw), 3u);
  EXPECT_EQ(input_channel_count(11, hw), 0u);
  EXPECT_EQ(input_channel_count(12, hw), 0u);
  // 0xffffffff + 1 overflows 32 bits, so the sum fails rather than reading as 0.
  EXPECT_EQ(input_channel_count(13, hw), std::nullopt);
  EXPECT_EQ(input_channel_count(14, hw), std::nullopt);
  EXPECT_EQ(input_channel_count(15, hw), std::nullopt);
  // Device 16 has nothing scripted, so even its size read fails.
  EXPECT_EQ(input_channel_count(16, hw), std::nullopt);
  // The reported size would have room for both buffers, but fetched, the shorter length actually
  // written, decides.
  EXPECT_EQ(input_channel_count(17, hw), std::nullopt);
}

// Devices 10 and 11 have input, 20 only output.
TEST(DeviceInputActive, OneRunningInputDeviceIsEnoughAndFalseNeedsEveryDevice) {
  struct Case {
    const char* name;
    bool list_readable;
    std::vector<AudioObjectID> devices;
    bool first_configuration_readable;
    std::optional<uint32_t> first_running, second_running;
    std::optional<bool> expected;
  } cases[] = {
      {"no devices", true, {}, true, 0, 0, false},
      {"list unreadable", false, {}, true, 0, 0, std::nullopt},
      {"only output", true, {20}, true, 0, 0, false},
      {"idle input", true, {20, 10, 11}, true, 0, 0, false},
      {"second running", true, {10, 11}, true, 0, 1, true},
      {"first unreadable, second running", true, {10, 11}, false, 0, 1, true},
      {"first unreadable, second idle", true, {10, 11}, false, 0, 0, std::nullopt},
      {"running state unreadable", true, {10, 11}, true, std::nullopt, 0, std::nullopt},
      {"running state unreadable, other running", true, {10, 11}, true, std::nullopt, 7, true},
  };
  // Each case scripts a fresh layer. Device 10 gets its configuration only when the case says it
  // is readable, and a running state is set only when the case gives one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHardware hw;
    if (c.list_readable) hw.set_ids(SYSTEM_OBJECT, kAudioHardwarePropertyDevices, c.devices);
    if (c.first_configuration_readable) hw.set_input_channels(10, {2});
    hw.set_input_channels(11, {1});
    hw.set_input_channels(20, {0});
    if (c.first_running) hw.set_u32(10, kAudioDevicePropertyDeviceIsRunningSomewhere, *c.first_running);
    if (c.second_running) hw.set_u32(11, kAudioDevicePropertyDeviceIsRunningSomewhere, *c.second_running);
    // Output-only device 20 is marked running, so a read of it would turn false into true. The
    // check below shows it is never read.
    hw.set_u32(20, kAudioDevicePropertyDeviceIsRunningSomewhere, 1);
    EXPECT_EQ(device_input_active(hw), c.expected);
    EXPECT_FALSE(hw.was_read(20, kAudioDevicePropertyDeviceIsRunningSomewhere));
  }

  ScriptedHardware hw;  // the first running device settles it; the next is never read
  hw.set_ids(SYSTEM_OBJECT, kAudioHardwarePropertyDevices, {10, 11});
  hw.set_input_channels(10, {1});
  hw.set_u32(10, kAudioDevicePropertyDeviceIsRunningSomewhere, 1);
  EXPECT_EQ(device_input_active(hw), true);
  // Once device 10 is found running, not even device 11's configuration is read.
  EXPECT_FALSE(hw.was_read(11, kAudioDevicePropertyStreamConfiguration));
}

TEST(ProcessPidsWithFlag, KeepsProbeOrderAndLeavesOutUnusablePids) {
  ScriptedHardware hw;
  // 1 records as 812; 2 is silent; 3 cannot say; 4's PID cannot be read; 5 and 6 have no usable PID;
  // 7 is 812 again.
  hw.set_ids(SYSTEM_OBJECT, kAudioHardwarePropertyProcessObjectList, {1, 2, 3, 4, 5, 6, 7});
  const struct {
    AudioObjectID object;
    std::optional<uint32_t> flag;
    std::optional<int32_t> pid;
  } objects[] = {{1, 1, 812}, {2, 0, 97}, {3, std::nullopt, 98}, {4, 1, std::nullopt},
                 {5, 1, 0},   {6, 1, -5}, {7, 2, 812}};
  for (const auto& o : objects) {
    if (o.flag) hw.set_u32(o.object, kAudioProcessPropertyIsRunningInput, *o.flag);
    if (o.pid) hw.set_u32(o.object, kAudioProcessPropertyPID, uint32_t(*o.pid));
  }
  // Objects 1 and 7 both give 812, and both are kept, in probe order. A flag of 2 counts as set,
  // like 1.
  EXPECT_THAT(find_active_input_pids(hw), Optional(ElementsAre(812, 812)));
  // The PID of a process whose flag is 0 is never read.
  EXPECT_FALSE(hw.was_read(2, kAudioProcessPropertyPID));
  // No object answers the output flag: undeterminable, not empty.
  EXPECT_EQ(find_active_output_pids(hw), std::nullopt);

  ScriptedHardware silent;
  silent.set_ids(SYSTEM_OBJECT, kAudioHardwarePropertyProcessObjectList, {1, 2});
  silent.set_u32(1, kAudioProcessPropertyIsRunningInput, 0);
  // Object 1 answers 0 and object 2 cannot answer. One answer is enough, so the result is an empty
  // list rather than none.
  EXPECT_THAT(find_active_input_pids(silent), Optional(ElementsAre()));

  ScriptedHardware empty_list;
  empty_list.set_ids(SYSTEM_OBJECT, kAudioHardwarePropertyProcessObjectList, {});
  // An empty object list means no object answered, so the result is none rather than an empty
  // list.
  EXPECT_EQ(find_active_input_pids(empty_list), std::nullopt);

  ScriptedHardware no_process_objects;  // a layer without the process list at all
  EXPECT_EQ(find_active_input_pids(no_process_objects), std::nullopt);
}

}  // namespace
}  // namespace pellora::mic_check
