// A small /proc/asound look-alike in a temporary folder, for tests of the audio hardware layer and of
// the programs that read it.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace pellora::platform::coreaudio::testing {

// The status text of an open substream, as the kernel writes it. pid < 0 leaves the owner_pid line out,
// as older kernels do.
inline std::string open_status(std::string_view state, int pid) {
  std::string text = "state: " + std::string(state) + "\n";
  if (pid >= 0) text += "owner_pid   : " + std::to_string(pid) + "\n";
  text += "trigger_time: 4711.000000000\ntstamp      : 0.000000000\ndelay       : 0\navail       : 0\n"
          "avail_max   : 0\n-----\nhw_ptr      : 0\nappl_ptr    : 0\n";
  return text;
}

inline std::string hw_params_with_channels(int channels) {
  return "access: RW_INTERLEAVED\nformat: S16_LE\nsubformat: STD\nchannels: " + std::to_string(channels) +
         "\nrate: 48000 (48000/1)\nperiod_size: 1024\nbuffer_size: 4096\n";
}

class FakeAsoundTree {
 public:
  FakeAsoundTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/asound-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~FakeAsoundTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeAsoundTree(const FakeAsoundTree&) = delete;
  FakeAsoundTree& operator=(const FakeAsoundTree&) = delete;

  const std::string& root() const { return root_; }

  // Writes a file under the root, making its folders.
  void write(const std::string& relative, std::string_view text) const {
    const std::filesystem::path path = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // One substream, e.g. substream("card0/pcm0c", 0, open_status("RUNNING", 812)). A closed substream's
  // hardware parameters say "closed", as the kernel's do.
  void substream(const std::string& stream, int number, std::string_view status,
                 std::string_view hw_params = "closed\n") const {
    const std::string sub = stream + "/sub" + std::to_string(number);
    write(sub + "/status", status);
    write(sub + "/hw_params", hw_params);
  }

 private:
  std::string root_;
};

// A child process that lives as long as the object, to stand as a substream's owner: the layer takes an
// owner that has ended for an unknown one.
class LiveProcess {
 public:
  LiveProcess() : pid_(fork()) {
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~LiveProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  int pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The PID of a process that has ended and been reaped.
inline int ended_pid() {
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Runs `check` in a child process that file permissions bind (root becomes nobody there) and answers
// whether it returned true. The tree's folders must let others in for the child to reach them.
template <typename F>
bool in_unprivileged_child(F&& check) {
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Points the audio hardware layer at a tree for the life of the object.
class ScopedAsoundRoot {
 public:
  explicit ScopedAsoundRoot(const std::string& root) {
    if (const char* old = std::getenv("PELLORA_ASOUND_ROOT")) previous_ = old, had_previous_ = true;
    setenv("PELLORA_ASOUND_ROOT", root.c_str(), 1);
  }
  ~ScopedAsoundRoot() {
    if (had_previous_) {
      setenv("PELLORA_ASOUND_ROOT", previous_.c_str(), 1);
    } else {
      unsetenv("PELLORA_ASOUND_ROOT");
    }
  }
  ScopedAsoundRoot(const ScopedAsoundRoot&) = delete;
  ScopedAsoundRoot& operator=(const ScopedAsoundRoot&) = delete;

 private:
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace pellora::platform::coreaudio::testing
