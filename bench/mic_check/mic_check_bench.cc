// The call-input probes over a sound-card tree with many users, against their floor: any fresh answer
// must at least read every substream's status and hw_params once, so reading those files once is the
// least a probe can cost. Both run in each iteration, so load from other processes hits them alike.
//
// The tree holds N running substreams on capture and playback streams of several cards, each opened
// by its own owner (a live thread of this process: ALSA names the opening task). "input_ratio" is the
// input-PID probe's fastest time over the floor's fastest time, "state_ratio" that of the whole
// call-input state (device probe, input and output PIDs). A probe linear in the number of users keeps
// both ratios about the same from N = 256 to N = 1024; one that read the tree per user would multiply
// them by four.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "helpers/mic-check/audio_probes.h"
#include "helpers/mic-check/call_input_state.h"
#include "platform/coreaudio/testing/fake_asound.h"

namespace {

using pellora::platform::coreaudio::testing::FakeAsoundTree;
using pellora::platform::coreaudio::testing::hw_params_with_channels;
using pellora::platform::coreaudio::testing::open_status;
using pellora::platform::coreaudio::testing::ScopedAsoundRoot;
using Clock = std::chrono::steady_clock;

constexpr int SUBSTREAMS_PER_STREAM = 8;
constexpr int STREAMS_PER_CARD = 8;

// Threads that stay alive until the object goes, each with its own thread ID.
class Owners {
 public:
  explicit Owners(size_t count) : tids_(count) {
    if (pipe2(release_, O_CLOEXEC) != 0) std::abort();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (size_t i = 0; i < count; ++i) {
      Start* start = new Start{release_[0], &tids_[i]};
      pthread_t thread;
      if (pthread_create(&thread, &attr, run, start) != 0) std::abort();
      threads_.push_back(thread);
    }
    pthread_attr_destroy(&attr);
    for (std::atomic<int>& tid : tids_) {
      while (tid.load() == 0) sched_yield();
    }
  }
  ~Owners() {
    close(release_[1]);
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
    close(release_[0]);
  }

  int tid(size_t i) const { return tids_[i].load(); }

 private:
  struct Start {
    int release;
    std::atomic<int>* tid;
  };
  static void* run(void* arg) {
    Start start = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    start.tid->store(int(syscall(SYS_gettid)));
    char c;
    while (read(start.release, &c, 1) > 0) {
    }
    return nullptr;
  }

  int release_[2];
  std::vector<std::atomic<int>> tids_;
  std::vector<pthread_t> threads_;
};

struct Users {
  explicit Users(size_t count) : owners(count) {
    for (size_t i = 0; i < count; ++i) {
      const size_t stream = i / SUBSTREAMS_PER_STREAM;
      const size_t card = stream / STREAMS_PER_CARD;
      const size_t device = stream % STREAMS_PER_CARD;
      // Even devices capture, odd ones play.
      const std::string path = "card" + std::to_string(card) + "/pcm" + std::to_string(device) +
                               (device % 2 == 0 ? "c" : "p");
      tree.substream(path, int(i % SUBSTREAMS_PER_STREAM), open_status("RUNNING", owners.tid(i)),
                     hw_params_with_channels(2));
      files.push_back(tree.root() + "/" + path + "/sub" + std::to_string(i % SUBSTREAMS_PER_STREAM) + "/status");
      files.push_back(tree.root() + "/" + path + "/sub" + std::to_string(i % SUBSTREAMS_PER_STREAM) + "/hw_params");
    }
  }

  Owners owners;
  FakeAsoundTree tree;
  std::vector<std::string> files;
};

size_t read_every_file(const std::vector<std::string>& files) {
  size_t total = 0;
  char buffer[4096];
  for (const std::string& file : files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) total += size_t(n);
    close(fd);
  }
  return total;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ProbesAgainstFloor(benchmark::State& state) {
  const size_t count = size_t(state.range(0));
  Users users(count);
  ScopedAsoundRoot root(users.tree.root());
  {
    const std::optional<pellora::mic_check::PidList> pids = pellora::mic_check::find_active_input_pids();
    if (!pids || pids->size() != count / 2) {
      state.SkipWithError("the input probe does not see every recording owner");
      return;
    }
  }
  double input_best = std::numeric_limits<double>::infinity();
  double state_best = input_best, floor_best = input_best;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    auto pids = pellora::mic_check::find_active_input_pids();
    benchmark::DoNotOptimize(pids);
    const double input = seconds_since(start);

    start = Clock::now();
    auto call_input = pellora::mic_check::call_input_state();
    benchmark::DoNotOptimize(call_input);
    const double whole = seconds_since(start);

    start = Clock::now();
    size_t bytes = read_every_file(users.files);
    benchmark::DoNotOptimize(bytes);
    const double floor = seconds_since(start);

    state.SetIterationTime(input);
    input_best = std::min(input_best, input);
    state_best = std::min(state_best, whole);
    floor_best = std::min(floor_best, floor);
  }
  state.counters["input_ratio"] = input_best / floor_best;
  state.counters["state_ratio"] = state_best / floor_best;
  std::printf("substreams %zu: input_ratio %.2f state_ratio %.2f\n", count, input_best / floor_best,
              state_best / floor_best);
}
BENCHMARK(BM_ProbesAgainstFloor)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
