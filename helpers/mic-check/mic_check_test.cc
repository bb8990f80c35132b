// Runs the real vantel-mic-check against small sound-card trees, through pipes.
#include "helpers/mic-check/mic_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers/mic-check/scripted_hardware.h"
#include "platform/coreaudio/testing/fake_asound.h"

extern char** environ;

namespace pellora::mic_check {
namespace {

using ::pellora::platform::coreaudio::testing::ended_pid;
using ::pellora::platform::coreaudio::testing::FakeAsoundTree;
using ::pellora::platform::coreaudio::testing::LiveProcess;
using ::pellora::platform::coreaudio::testing::open_status;

// A started helper with its standard streams on pipes.
class Helper {
 public:
  Helper(std::vector<std::string> args, const std::string& asound_root) {
    // A helper that has already ended must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_text{"PELLORA_ASOUND_ROOT=" + asound_root};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PELLORA_ASOUND_ROOT=", 20) != 0) env_text.emplace_back(*e);
    }
    args.insert(args.begin(), VANTEL_MIC_CHECK);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    close(stdout_);
    close(stderr_);
  }

  void write_input(const std::string& text) {
    if (text.empty()) return;
    ASSERT_EQ(write(stdin_, text.data(), text.size()), ssize_t(text.size()));
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // One line of standard output, without waiting past ten seconds for it.
  std::string read_line() {
    std::string line;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return line + "<no answer>";
      char c;
      if (read(stdout_, &c, 1) != 1) return line + "<end>";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  // Closes standard input, then collects the rest of the output and the exit status.
  struct Ending {
    std::string out, err;
    int status = -1;
  };
  Ending finish() {
    close_stdin();
    Ending ending;
    ending.out = read_all(stdout_);
    ending.err = read_all(stderr_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ending;
  }

 private:
  static std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, size_t(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

Helper::Ending run(const std::vector<std::string>& args, const std::string& root, const std::string& input = "") {
  Helper helper(args, root);
  helper.write_input(input);
  return helper.finish();
}

// The sound-card situations the tests meet. Owners are live processes: the layer takes one that has
// ended for an unknown owner.
class MicCheck : public ::testing::Test {
 protected:
  MicCheck() {
    // The recorder records and plays, the player plays.
    recording_.substream("card0/pcm0c", 0, open_status("RUNNING", recorder_.pid()));
    recording_.substream("card0/pcm0p", 0, open_status("RUNNING", recorder_.pid()));
    recording_.substream("card0/pcm0p", 1, open_status("RUNNING", player_.pid()));
    recording_.substream("card1/pcm0p", 0, "closed\n");
    // The holder keeps the capture stream open without running it; the player plays.
    idle_.substream("card0/pcm0c", 0, open_status("PREPARED", holder_.pid()));
    idle_.substream("card0/pcm0p", 0, open_status("RUNNING", player_.pid()));
    // Nothing open at all.
    silent_.substream("card0/pcm0c", 0, "closed\n");
    silent_.substream("card0/pcm0p", 0, "closed\n");
    // A kernel that does not name substream owners.
    ownerless_.substream("card0/pcm0c", 0, open_status("RUNNING", -1));
    // The opener has ended; whoever it handed the stream to is recording.
    orphaned_.substream("card0/pcm0c", 0, open_status("RUNNING", ended_pid()));
    // A capture substream whose status cannot be read.
    unreadable_.write("card0/pcm0c/sub0/hw_params", "closed\n");
    unreadable_.substream("card0/pcm0p", 0, "closed\n");
    // A FIFO where a capture substream's status belongs: reading it would wait for a writer forever.
    fifo_.substream("card0/pcm0c", 0, open_status("RUNNING", recorder_.pid()));
    std::filesystem::remove(fifo_.root() + "/card0/pcm0c/sub0/status");
    if (mkfifo((fifo_.root() + "/card0/pcm0c/sub0/status").c_str(), 0644) != 0) std::abort();
    // The recorder and then the player record on one capture stream.
    two_recorders_.substream("card0/pcm0c", 0, open_status("RUNNING", recorder_.pid()));
    two_recorders_.substream("card0/pcm0c", 1, open_status("RUNNING", player_.pid()));
  }

  std::string pid_text(const LiveProcess& process) const { return std::to_string(process.pid()); }

  std::string recording_state() const {
    return R"({"active_input_pids":[)" + pid_text(recorder_) + R"(],"active_output_pids":[)" + pid_text(recorder_) +
           "," + pid_text(player_) + R"(],"device_active":true,"mic_live":true})";
  }

  LiveProcess recorder_, player_, holder_;
  const std::string no_cards_ = "/nonexistent/asound";
  FakeAsoundTree recording_, idle_, silent_, ownerless_, orphaned_, unreadable_, fifo_, two_recorders_;
};

TEST_F(MicCheck, OneShotAnswersAndStatuses) {
  struct Case {
    const std::string& root;
    const char* flag;  // nullptr: no flag
    std::string out;
    int status;
  } cases[] = {
      {recording_.root(), "--device-input-active", "1\n", 0},
      {recording_.root(), "--call-input-state", recording_state() + "\n", 0},
      {recording_.root(), "--active-input-pids", pid_text(recorder_) + "\n", 0},
      {recording_.root(), nullptr, "1\n", 0},
      {two_recorders_.root(), "--active-input-pids", pid_text(recorder_) + "\n" + pid_text(player_) + "\n", 0},

      {idle_.root(), "--device-input-active", "0\n", 0},
      {idle_.root(), "--call-input-state",
       R"({"active_input_pids":[],"active_output_pids":null,"device_active":false,"mic_live":false})"
       "\n", 0},
      {idle_.root(), "--active-input-pids", "", 0},  // known and empty
      {idle_.root(), nullptr, "0\n", 0},

      {ownerless_.root(), "--device-input-active", "1\n", 0},
      {ownerless_.root(), "--call-input-state",
       R"({"active_input_pids":null,"active_output_pids":null,"device_active":true,"mic_live":true})"
       "\n", 0},
      {ownerless_.root(), "--active-input-pids", "", 2},
      {ownerless_.root(), nullptr, "1\n", 0},  // falls back to the running device

      {orphaned_.root(), "--active-input-pids", "", 2},
      {orphaned_.root(), nullptr, "1\n", 0},

      {unreadable_.root(), "--device-input-active", "", 2},
      {unreadable_.root(), "--call-input-state",
       R"({"active_input_pids":null,"active_output_pids":null,"device_active":null,"mic_live":false})"
       "\n", 0},
      {unreadable_.root(), "--active-input-pids", "", 2},
      {unreadable_.root(), nullptr, "0\n", 0},

      {fifo_.root(), "--device-input-active", "", 2},
      {fifo_.root(), "--active-input-pids", "", 2},

      // Nobody records: the process list still holds the helper itself.
      {silent_.root(), "--active-input-pids", "", 0},
      {silent_.root(), nullptr, "0\n", 0},

      {no_cards_, "--device-input-active", "0\n", 0},
      {no_cards_, "--active-input-pids", "", 0},
      {no_cards_, nullptr, "0\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + (c.flag != nullptr ? c.flag : "(no flag)"));
    const Helper::Ending ending = run(c.flag != nullptr ? std::vector<std::string>{c.flag} : std::vector<std::string>{},
                                      c.root);
    EXPECT_EQ(ending.out, c.out);
    EXPECT_EQ(ending.status, c.status);
    EXPECT_EQ(ending.err, "");
  }
}

TEST_F(MicCheck, TheFirstFlagInOrderDecidesWhereverItStands) {
  const Helper::Ending server = run({"--call-input-state", "--serve-call-input"}, recording_.root(), "device\n");
  EXPECT_EQ(server.out, "1\n");
  EXPECT_EQ(server.status, 0);
  const Helper::Ending state = run({"--active-input-pids", "extra", "--call-input-state"}, recording_.root());
  EXPECT_EQ(state.out, recording_state() + "\n");
  const Helper::Ending unknown_args = run({"--verbose", "full"}, recording_.root());
  EXPECT_EQ(unknown_args.out, "1\n");
  EXPECT_EQ(unknown_args.status, 0);

  const char* program_named_like_a_flag[] = {"--device-input-active", "--call-input-state"};
  EXPECT_EQ(choose_call_input_mode(2, program_named_like_a_flag), CallInputMode::device_input_active);
  const char* nothing[] = {"vantel-mic-check"};
  EXPECT_EQ(choose_call_input_mode(1, nothing), CallInputMode::mic_live);
}

TEST_F(MicCheck, LineServerAnswersEachLineAsItArrives) {
  Helper helper({"--serve-call-input"}, recording_.root());
  // Every answer must come before the next command is even written: it is flushed, not buffered.
  helper.write_input("device\n");
  EXPECT_EQ(helper.read_line(), "1");
  helper.write_input("full\r\n");
  EXPECT_EQ(helper.read_line(), recording_state());
  // Each command measures afresh.
  recording_.substream("card0/pcm0c", 0, "closed\n");
  helper.write_input("device\n");
  EXPECT_EQ(helper.read_line(), "0");
  helper.write_input("full\n");
  EXPECT_EQ(helper.read_line(),
            R"({"active_input_pids":[],"active_output_pids":null,"device_active":false,"mic_live":false})");
  const Helper::Ending ending = helper.finish();
  EXPECT_EQ(ending.out, "");
  EXPECT_EQ(ending.err, "");
  EXPECT_EQ(ending.status, 0);
}

TEST_F(MicCheck, AnUnknownCommandEndsTheServerWithoutWaitingForTheEndOfInput) {
  Helper helper({"--serve-call-input"}, recording_.root());
  helper.write_input("device\nstop\n");
  EXPECT_EQ(helper.read_line(), "1");
  // Standard input stays open: only the helper's own exit closes its output.
  EXPECT_EQ(helper.read_line(), "<end>");
  EXPECT_EQ(helper.finish().status, 2);
}

TEST_F(MicCheck, LineServerScripts) {
  struct Case {
    const std::string& root;
    std::string input, out;
    int status;
  } cases[] = {
      {recording_.root(), "device\nfull\n", "1\n" + recording_state() + "\n", 0},
      {recording_.root(), "", "", 0},
      {recording_.root(), "device", "1\n", 0},  // a last line without its ending
      {recording_.root(), "full\r", recording_state() + "\n", 0},
      {recording_.root(), "full\nstop\nfull\n", recording_state() + "\n", 2},
      {recording_.root(), "\ndevice\n", "", 2},
      {recording_.root(), "FULL\n", "", 2},
      {recording_.root(), "full \n", "", 2},
      {recording_.root(), " device\n", "", 2},
      {recording_.root(), "device\r\r\n", "", 2},
      {recording_.root(), "fu\xff" "ll\n", "", 2},
      {recording_.root(), "device" + std::string(5000, ' ') + "\n", "", 2},
      {unreadable_.root(), "device\nfull\n",
       "unknown\n"
       R"({"active_input_pids":null,"active_output_pids":null,"device_active":null,"mic_live":false})"
       "\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input.substr(0, 40)));
    const Helper::Ending ending = run({"--serve-call-input"}, c.root, c.input);
    EXPECT_EQ(ending.out, c.out);
    EXPECT_EQ(ending.status, c.status);
    EXPECT_EQ(ending.err, "");
  }
}

// The system's layer never lets the device and process answers disagree; a scripted one does.
TEST(PrintMicLive, TheRecordingProcessesDecideBeforeTheDevice) {
  struct Case {
    const char* name;
    std::optional<uint32_t> device_running;  // none: no devices at all
    std::optional<uint32_t> process_records;  // none: no process objects
    const char* out;
  } cases[] = {
      {"a process records on an idle device", 0, 1, "1\n"},
      {"no process records on a running device", 1, 0, "0\n"},
      {"no process list, running device", 1, std::nullopt, "1\n"},
      {"nothing readable", std::nullopt, std::nullopt, "0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHardware hw;
    if (c.device_running) {
      hw.set_ids(SYSTEM_OBJECT, kAudioHardwarePropertyDevices, {10});
      hw.set_input_channels(10, {1});
      hw.set_u32(10, kAudioDevicePropertyDeviceIsRunningSomewhere, *c.device_running);
    }
    if (c.process_records) {
      hw.set_ids(SYSTEM_OBJECT, kAudioHardwarePropertyProcessObjectList, {30});
      hw.set_u32(30, kAudioProcessPropertyIsRunningInput, *c.process_records);
      hw.set_u32(30, kAudioProcessPropertyPID, 812);
    }
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    print_mic_live(out, hw);
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), c.out);
    std::free(text);
  }
}

}  // namespace
}  // namespace pellora::mic_check
