/*
 * Tests the Linux answers of the audio hardware property calls against a fake ALSA tree that a
 * scoped root points the layer at. Small helpers fetch a property with the size call and then the
 * data call, and decode the bytes as object ID lists, 4-byte scalars or the channel counts of an
 * input stream configuration. A fixture builds a running card and an idle card, with substreams
 * owned by two live processes. Each test edits or spoils that tree between reads: devices are read
 * afresh, but the process list and process properties come from one shared look. The last test
 * drives the status and hw_params text parsers directly.
 */
#include "platform/coreaudio/audio_hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/coreaudio/asound_tree.h"
#include "platform/coreaudio/testing/fake_asound.h"

namespace pellora::platform::coreaudio {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using ::pellora::platform::coreaudio::testing::ended_pid;
using ::pellora::platform::coreaudio::testing::FakeAsoundTree;
using ::pellora::platform::coreaudio::testing::hw_params_with_channels;
using ::pellora::platform::coreaudio::testing::in_unprivileged_child;
using ::pellora::platform::coreaudio::testing::LiveProcess;
using ::pellora::platform::coreaudio::testing::open_status;
using ::pellora::platform::coreaudio::testing::ScopedAsoundRoot;

// Every read here uses element 0, the only element the layer accepts. The scope defaults to
// global, which every property except the input stream configuration is asked in.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// The size, then the data, of a property; none when either read fails.
std::optional<std::vector<unsigned char>> read(AudioObjectID object, AudioObjectPropertyAddress where) {
  uint32_t size = 0;
  // A failed size read returns early, so the data call is never given an unsized buffer.
  if (AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != kAudioHardwareNoError) return std::nullopt;
  // For a zero-size property, such as an empty list or an output device's configuration, the
  // vector is empty and the layer must still succeed and report 0 bytes.
  std::vector<unsigned char> bytes(size);
  if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError) {
    return std::nullopt;
  }
  // The data call sets size to the bytes written, so a list that shrank between the two calls
  // shows here as a mismatch rather than as a failed read.
  EXPECT_EQ(size, bytes.size());
  return bytes;
}

std::optional<std::vector<AudioObjectID>> read_ids(AudioObjectID object, AudioObjectPropertySelector selector) {
  const std::optional<std::vector<unsigned char>> bytes = read(object, address(selector));
  if (!bytes) return std::nullopt;
  // Integer division drops any trailing partial ID; 12 bytes give 3 IDs.
  std::vector<AudioObjectID> ids(bytes->size() / sizeof(AudioObjectID));
  // The bytes are copied because the byte vector need not be aligned for AudioObjectID. The copy
  // is skipped when there is nothing to copy.
  if (!ids.empty()) std::memcpy(ids.data(), bytes->data(), ids.size() * sizeof(AudioObjectID));
  return ids;
}

std::optional<uint32_t> read_u32(AudioObjectID object, AudioObjectPropertySelector selector) {
  const std::optional<std::vector<unsigned char>> bytes = read(object, address(selector));
  // Only an exact 4-byte answer counts. Any other size becomes nullopt, so a wrong-shaped value
  // fails the EXPECT_EQ comparisons instead of being misread.
  if (!bytes || bytes->size() != 4) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, bytes->data(), 4);
  return value;
}

// The channel count of each buffer of the input stream configuration.
std::optional<std::vector<uint32_t>> input_buffers(AudioObjectID device) {
  const std::optional<std::vector<unsigned char>> bytes =
      read(device, address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput));
  if (!bytes) return std::nullopt;
  std::vector<uint32_t> channels;
  // A zero-size configuration, as an output device gives, means no input buffers, not a failure.
  if (bytes->empty()) return channels;
  uint32_t count = 0;
  std::memcpy(&count, bytes->data(), 4);
  // This checks the header's size formula. On a 64-bit build the descriptions start at offset 8
  // and each AudioBuffer is 16 bytes, so two buffers make 8 + 32 = 40 bytes.
  EXPECT_EQ(bytes->size(), offsetof(AudioBufferList, mBufferDescriptions) + count * sizeof(AudioBuffer));
  for (uint32_t i = 0; i < count; ++i) {
    AudioBuffer buffer;
    // Each description is copied out by offset, because the struct declares one element but the
    // data holds count of them.
    const size_t at = offsetof(AudioBufferList, mBufferDescriptions) + i * sizeof(AudioBuffer);
    std::memcpy(&buffer, bytes->data() + at, sizeof buffer);
    channels.push_back(buffer.mNumberChannels);
  }
  return channels;
}

TEST(AudioHardware, MissingRootIsASystemWithoutSoundCards) {
  ScopedAsoundRoot root("/nonexistent/asound");
  // With the root absent, the device list succeeds and is empty instead of failing.
  EXPECT_THAT(read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), Optional(ElementsAre()));
  // Only the asking process, which records nothing: "nobody records", not "cannot tell".
  const std::optional<std::vector<AudioObjectID>> processes =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_TRUE(processes && processes->size() == 1);
  EXPECT_EQ(read_u32((*processes)[0], kAudioProcessPropertyPID), uint32_t(getpid()));
  EXPECT_EQ(read_u32((*processes)[0], kAudioProcessPropertyIsRunningInput), 0u);
  EXPECT_EQ(read_u32((*processes)[0], kAudioProcessPropertyIsRunningOutput), 0u);
}

// A capture stream with a recording substream and an idle one, a playback stream in use by two processes
// (one of them also recording), and an idle second card; "PCH" is the first card's id link.
class AudioHardwareTree : public ::testing::Test {
 protected:
  // card12 has one closed capture substream, so it is a device that never runs. The PCH symlink to
  // card0 must not add devices: the tests expect exactly three.
  void SetUp() override {
    tree_.write("cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n");
    write_card0();
    tree_.substream("card12/pcm3c", 0, "closed\n");
    ASSERT_EQ(symlink("card0", (tree_.root() + "/PCH").c_str()), 0);
  }

  // This is kept apart from SetUp so the spoiling cases can rebuild card0 after each change. The
  // capture stream has a 2-channel running substream and a closed one, which gives input buffers
  // {2, 1}. Both playback substreams run, one owned by the recorder, so the recorder runs input
  // and output while the player runs only output.
  void write_card0() const {
    tree_.substream("card0/pcm0c", 0, open_status("RUNNING", recorder_.pid()), hw_params_with_channels(2));
    tree_.substream("card0/pcm0c", 1, "closed\n");
    tree_.write("card0/pcm0c/info", "card: 0\ndevice: 0\nstream: CAPTURE\n");
    tree_.substream("card0/pcm0p", 0, open_status("RUNNING", player_.pid()), hw_params_with_channels(2));
    tree_.substream("card0/pcm0p", 1, open_status("RUNNING", recorder_.pid()), hw_params_with_channels(2));
  }

  std::filesystem::path at(const std::string& relative) const {
    return std::filesystem::path(tree_.root()) / relative;
  }

  LiveProcess recorder_, player_;
  FakeAsoundTree tree_;
  // Members are built in declaration order, so tree_ exists before root_ takes its root. root_ is
  // destroyed first, then the tree, then the two processes.
  ScopedAsoundRoot root_{tree_.root()};
};

TEST_F(AudioHardwareTree, DevicesAreTheCaptureAndPlaybackStreams) {
  const std::optional<std::vector<AudioObjectID>> devices =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3u);  // card0 capture, card0 playback, card12 capture
  const AudioObjectID capture = (*devices)[0], playback = (*devices)[1], idle = (*devices)[2];

  // Capture gives one buffer per substream: the running one with its 2 hw_params channels, and the
  // closed one with 1.
  EXPECT_THAT(input_buffers(capture), Optional(ElementsAre(2u, 1u)));
  EXPECT_THAT(input_buffers(playback), Optional(ElementsAre()));
  EXPECT_THAT(input_buffers(idle), Optional(ElementsAre(1u)));

  // Both card0 devices have a RUNNING substream; card12's only substream is closed.
  EXPECT_EQ(read_u32(capture, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  EXPECT_EQ(read_u32(playback, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  EXPECT_EQ(read_u32(idle, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);

  // An identifier stays valid across reads; once its stream is gone it names no object.
  std::filesystem::remove_all(std::filesystem::path(tree_.root()) / "card12");
  const AudioObjectPropertyAddress running = address(kAudioDevicePropertyDeviceIsRunningSomewhere);
  uint32_t size = 0;
  // An ID whose stream folder is gone gets the bad-object status, not an unavailable property.
  EXPECT_EQ(AudioObjectGetPropertyDataSize(idle, &running, 0, nullptr, &size), kAudioHardwareBadObjectError);
}

TEST_F(AudioHardwareTree, ProcessesAreTheSubstreamOwnersInTheOrderFound) {
  const std::optional<std::vector<AudioObjectID>> processes =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_TRUE(processes);
  // The recorder comes first because the capture substream 0 is scanned before playback. The
  // player comes next through playback substream 0. The recorder's playback substream adds no
  // duplicate, and the caller, owning nothing, is appended.
  ASSERT_EQ(processes->size(), 3u);
  struct Expected {
    int pid;
    uint32_t input, output;
  };
  // The asking process comes last, as a process that plays and records nothing.
  const Expected expected[] = {{recorder_.pid(), 1, 1}, {player_.pid(), 0, 1}, {getpid(), 0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_u32((*processes)[i], kAudioProcessPropertyPID), uint32_t(expected[i].pid));
    EXPECT_EQ(read_u32((*processes)[i], kAudioProcessPropertyIsRunningInput), expected[i].input);
    EXPECT_EQ(read_u32((*processes)[i], kAudioProcessPropertyIsRunningOutput), expected[i].output);
  }

  // A prepared but stopped stream still lists its owner, not as running.
  tree_.substream("card0/pcm0c", 0, open_status("PREPARED", recorder_.pid()), hw_params_with_channels(2));
  // This process's input was already asked above, so this read takes a fresh look and sees
  // PREPARED. Output stays 1 through the recorder's running playback substream.
  EXPECT_EQ(read_u32((*processes)[0], kAudioProcessPropertyIsRunningInput), 0u);
  EXPECT_EQ(read_u32((*processes)[0], kAudioProcessPropertyIsRunningOutput), 1u);
}

TEST_F(AudioHardwareTree, AnOpenSubstreamWithoutAVisibleOwnerHidesEveryProcessProperty) {
  const std::optional<std::vector<AudioObjectID>> processes =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_TRUE(processes && !processes->empty());
  // No owner_pid line; an owner in another PID namespace; an owner that has ended.
  for (const int pid : {-1, 0, ended_pid()}) {
    SCOPED_TRACE(pid);
    tree_.substream("card12/pcm3c", 0, open_status("RUNNING", pid));
    // Asking the list a second time takes a new look, which now holds the ownerless substream. The
    // per-process reads below are answered from that same failed look.
    EXPECT_FALSE(read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList));
    for (const AudioObjectPropertySelector selector :
         {kAudioProcessPropertyPID, kAudioProcessPropertyIsRunningInput, kAudioProcessPropertyIsRunningOutput}) {
      // These IDs came from the earlier successful list, yet every property read fails once an
      // owner cannot be told.
      EXPECT_FALSE(read_u32((*processes)[0], selector));
    }
    // Device-level activity is still known.
    const std::optional<std::vector<AudioObjectID>> devices =
        read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    ASSERT_TRUE(devices && devices->size() == 3);
    // card12's device counts as running because its status says RUNNING, whoever owns it.
    EXPECT_EQ(read_u32((*devices)[2], kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  }
}

TEST_F(AudioHardwareTree, AnUnreadableStatusFailsItsStreamAndTheProcessList) {
  // sub1 is the closed capture substream; only its status file goes.
  std::filesystem::remove(std::filesystem::path(tree_.root()) / "card0/pcm0c/sub1/status");
  const std::optional<std::vector<AudioObjectID>> devices =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_TRUE(devices && devices->size() == 3);
  // A substream folder without its status fails both capture-device properties rather than
  // counting as closed, even though sub0 is intact.
  EXPECT_FALSE(input_buffers((*devices)[0]));
  EXPECT_FALSE(read_u32((*devices)[0], kAudioDevicePropertyDeviceIsRunningSomewhere));
  // The playback stream on the same card is still read normally.
  EXPECT_EQ(read_u32((*devices)[1], kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  // The process list fails because not every substream's owner can be told.
  EXPECT_FALSE(read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList));
}

// Whatever stands in the way of reading the recording stream, its device and the process list fail
// rather than pass for idle, and nothing blocks.
TEST_F(AudioHardwareTree, AnUnreadableTreeIsNeverIdle) {
  // The symlink points at its own file name, which resolves relative to its folder back to itself,
  // so every open of it fails with a link loop.
  const auto link_loop = [](const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_symlink(path.filename(), path);
  };
  // Opening a FIFO for reading would wait for a writer. These cases check that the layer refuses
  // it and never blocks.
  const auto fifo = [](const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    // Spoiling a substream leaves its stream folder listable, so the devices still list. Spoiling
    // a stream or card folder makes the listing fail too.
    bool devices_listed;
  } cases[] = {
      {"status is a FIFO", [&] { fifo(at("card0/pcm0c/sub0/status")); }, true},
      {"hw_params is a FIFO", [&] { fifo(at("card0/pcm0c/sub0/hw_params")); }, true},
      {"status is a device",
       [&] {
         std::filesystem::remove(at("card0/pcm0c/sub0/status"));
         // A symlink to /dev/zero puts a character device where the status file should be.
         std::filesystem::create_symlink("/dev/zero", at("card0/pcm0c/sub0/status"));
       },
       true},
      {"status is a folder",
       [&] {
         std::filesystem::remove(at("card0/pcm0c/sub0/status"));
         std::filesystem::create_directory(at("card0/pcm0c/sub0/status"));
       },
       true},
      {"status is a link loop", [&] { link_loop(at("card0/pcm0c/sub0/status")); }, true},
      {"hw_params is a link loop", [&] { link_loop(at("card0/pcm0c/sub0/hw_params")); }, true},
      {"substream folder is a link loop", [&] { link_loop(at("card0/pcm0c/sub0")); }, true},
      {"stream folder is a link loop", [&] { link_loop(at("card0/pcm0c")); }, false},
      {"stream folder is a FIFO", [&] { fifo(at("card0/pcm0c")); }, false},
      {"card folder is a link loop", [&] { link_loop(at("card0")); }, false},
  };
  const std::optional<std::vector<AudioObjectID>> devices =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_TRUE(devices && devices->size() == 3);
  const AudioObjectID capture = (*devices)[0], playback = (*devices)[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_EQ(read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).has_value(), c.devices_listed);
    EXPECT_FALSE(input_buffers(capture));
    EXPECT_FALSE(read_u32(capture, kAudioDevicePropertyDeviceIsRunningSomewhere));
    EXPECT_FALSE(read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList));
    // The playback device is only checked when its card could still be listed.
    if (c.devices_listed) EXPECT_EQ(read_u32(playback, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
    // card0 is rebuilt from scratch after each case so spoilings do not stack. The cards file and
    // the PCH link outside card0 stay as they are.
    std::filesystem::remove_all(at("card0"));
    write_card0();
  }
}

TEST_F(AudioHardwareTree, AFolderThatCanBeListedButNotEnteredIsNotAbsent) {
  const std::optional<std::vector<AudioObjectID>> devices =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_TRUE(devices && devices->size() == 3);
  const AudioObjectID capture = (*devices)[0];
  // The root gets read and search permission for all, so a process without privileges can reach
  // card0 at all.
  std::filesystem::permissions(tree_.root(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
  // Readable, not searchable: its substreams show by name, yet none can be looked at.
  std::filesystem::permissions(at("card0/pcm0c"), std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
  EXPECT_TRUE(in_unprivileged_child([&] {
    // All three must fail: a stream folder that lists but cannot be entered is reported as
    // unreadable, not as absent or idle.
    return !read_u32(capture, kAudioDevicePropertyDeviceIsRunningSomewhere) && !input_buffers(capture) &&
           !read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  }));
  // The same tree is readable once the folder can be entered: the failure above was the permission's.
  std::filesystem::permissions(at("card0/pcm0c"), std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(in_unprivileged_child([&] {
    return read_u32(capture, kAudioDevicePropertyDeviceIsRunningSomewhere) == 1u &&
           read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList).has_value();
  }));
}

// A probe reads the list and then each process once: all of it comes from one look at the tree, and a
// second question about a process takes a new one.
TEST_F(AudioHardwareTree, OneLookAnswersTheListAndEachProcessOnce) {
  const std::optional<std::vector<AudioObjectID>> processes =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_TRUE(processes && !processes->empty());
  // This closes the recording substream after the list was read.
  tree_.substream("card0/pcm0c", 0, "closed\n");
  // The first input question for this process is answered from the look the list took, so it still
  // sees RUNNING.
  EXPECT_EQ(read_u32((*processes)[0], kAudioProcessPropertyIsRunningInput), 1u);
  // The same question again takes a new look and sees the substream closed.
  EXPECT_EQ(read_u32((*processes)[0], kAudioProcessPropertyIsRunningInput), 0u);
  tree_.substream("card0/pcm0c", 0, open_status("RUNNING", 0));
  // The next look finds an open substream with owner 0, so the property cannot be told and the
  // read fails even though the ID is unchanged.
  EXPECT_FALSE(read_u32((*processes)[0], kAudioProcessPropertyIsRunningInput));
}

TEST_F(AudioHardwareTree, RefusedReads) {
  const std::optional<std::vector<AudioObjectID>> devices =
      read_ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_TRUE(devices && !devices->empty());
  const AudioObjectID device = (*devices)[0];
  const uint32_t qualifier = 0;
  struct Case {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertyAddress where;
    uint32_t qualifier_size;
    const void* qualifier;
    OSStatus status;
  } cases[] = {
      {"unknown object", 0x12345, address(kAudioHardwarePropertyDevices), 0, nullptr, kAudioHardwareBadObjectError},
      {"process 0", 0x20000000, address(kAudioProcessPropertyPID), 0, nullptr, kAudioHardwareBadObjectError},
      {"a process that has ended", 0x20000000u | uint32_t(ended_pid()), address(kAudioProcessPropertyIsRunningInput),
       0, nullptr, kAudioHardwareBadObjectError},
      {"device property on the system", kAudioObjectSystemObject,
       address(kAudioDevicePropertyDeviceIsRunningSomewhere), 0, nullptr, kAudioStandInPropertyUnavailable},
      {"other element", kAudioObjectSystemObject,
       {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 1}, 0, nullptr,
       kAudioStandInPropertyUnavailable},
      {"configuration outside the input scope", device,
       address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeGlobal), 0, nullptr,
       kAudioStandInPropertyUnavailable},
      {"qualifier", kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 4, &qualifier,
       kAudioStandInIllegalArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // size starts at 99 so the test can see that a refused size call leaves it unwritten.
    uint32_t size = 99;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(c.object, &c.where, c.qualifier_size, c.qualifier, &size), c.status);
    EXPECT_EQ(size, 99u);
    unsigned char data[64];
    size = sizeof data;
    // The data call is refused for the same reason, with a buffer large enough for any of these
    // values.
    EXPECT_EQ(AudioObjectGetPropertyData(c.object, &c.where, c.qualifier_size, c.qualifier, &size, data), c.status);
  }

  // A scalar or a configuration that does not fit is refused; a list is cut to the entries that fit.
  const AudioObjectPropertyAddress running = address(kAudioDevicePropertyDeviceIsRunningSomewhere);
  const AudioObjectPropertyAddress configuration =
      address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  const AudioObjectPropertyAddress list = address(kAudioHardwarePropertyDevices);
  unsigned char data[64] = {};
  // 3 bytes cannot hold the 4-byte running flag, and a scalar is never cut short.
  uint32_t size = 3;
  EXPECT_EQ(AudioObjectGetPropertyData(device, &running, 0, nullptr, &size, data), kAudioStandInBufferTooSmall);
  // 8 bytes cannot hold the capture configuration, whose two buffers need the count's offset plus
  // two AudioBuffer entries.
  size = 8;
  EXPECT_EQ(AudioObjectGetPropertyData(device, &configuration, 0, nullptr, &size, data),
            kAudioStandInBufferTooSmall);
  // 7 bytes fit one whole 4-byte device ID, so the list read succeeds with size cut to 4 and the
  // first ID written.
  size = 7;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, data),
            kAudioHardwareNoError);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(data, devices->data(), 4), 0);
}

TEST(AsoundTree, SubstreamStatusTexts) {
  struct Case {
    const char* text;
    std::optional<SubstreamState> expected;
  } cases[] = {
      {"closed\n", SubstreamState{}},
      {"state: RUNNING\nowner_pid   : 812\ntrigger_time: 1.0\n", SubstreamState{true, true, 812, 1}},
      {"state: PREPARED\nowner_pid   : 812\n", SubstreamState{true, false, 812, 1}},
      {"state: DRAINING\nowner_pid   : 5\n", SubstreamState{true, false, 5, 1}},
      {"state: RUNNING\n", SubstreamState{true, true, std::nullopt, 1}},
      {"state: RUNNING\nowner_pid   : 0\n", SubstreamState{true, true, std::nullopt, 1}},
      {"state: RUNNING\nowner_pid   : -3\n", SubstreamState{true, true, std::nullopt, 1}},
      {"", std::nullopt},
      {"owner_pid   : 812\n", std::nullopt},
      {"garbage", std::nullopt},
  };
  // Owners of 0 or below parse as no owner. Text without a state line fails to parse, including
  // text that has only an owner line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SubstreamState> got = parse_substream_status(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->open, c.expected->open);
    EXPECT_EQ(got->running, c.expected->running);
    EXPECT_EQ(got->owner_pid, c.expected->owner_pid);
  }
  // hw_params text built for 6 channels parses back to 6; a closed substream's hw_params gives no
  // channel count.
  EXPECT_EQ(parse_hw_params_channels(hw_params_with_channels(6)), 6u);
  EXPECT_EQ(parse_hw_params_channels("closed\n"), std::nullopt);
}

}  // namespace
}  // namespace pellora::platform::coreaudio
