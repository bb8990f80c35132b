// A real recording transcribed by the real speech worker, sent by the speech client as the desktop
// application sends it: the worker loads its speech framework with the program and recognises
// inside its process ceilings (no child processes, its address-space cap, its wall clock).
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

const fs::path RECORDING =
    fs::path(PELLORA_SPEECH_TEST_DATA) / "librivox/sense_and_sensibility_01_austen_64kb-0930.wav";
const std::vector<std::string> REFERENCE = {"he", "might", "even", "have", "been", "made", "amiable", "himself"};

std::string os_version() {
  struct utsname names {};
  if (uname(&names) != 0) return "";
  return std::string(names.sysname) + " " + names.release;
}

TEST(SpeechRecognitionTest, WorkerTranscribesARealRecording) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  if (!fs::exists(RECORDING)) GTEST_SKIP() << "no recording at " << RECORDING;
  // One mode is enough here: the bridge's own tests compare the two.
  for (const std::string mode : {"speech"}) {
    int status = 0;
    const std::string answer = run_program(
        {PELLORA_SPEECH_CLIENT, "--worker", PELLORA_SPEECH_WORKER, "--audio", RECORDING.string(), "--mode", mode},
        &status);
    SCOPED_TRACE(answer);
    EXPECT_EQ(describe_wait_status(status), exit_text(0));

    const std::string head = R"({"kind":"transcription","schemaVersion":1,"moduleId":")" + mode +
                             R"(-transcriber","locale":"en-US","ensureAssets":false,"osVersion":")" + os_version() +
                             R"(","runtimeSupported":true,"assetStatusBefore":"installed",)"
                             R"("assetStatusAfter":"installed","totalElapsedMs":)";
    EXPECT_EQ(answer.substr(0, head.size()), head);
    const std::string tail = "],\"notes\":[]}\n";  // segments, no notes, no error
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), tail.size())), tail);

    std::smatch match;
    ASSERT_TRUE(std::regex_search(answer, match, std::regex(R"re("transcript":"([a-z' ]*)","wordCount":([0-9]+),)re")));
    std::istringstream words(match[1].str());
    const std::set<std::string> heard{std::istream_iterator<std::string>(words), {}};
    size_t found = 0;
    for (const std::string& word : REFERENCE) found += heard.count(word);
    EXPECT_GE(found, REFERENCE.size() * 3 / 4);
    EXPECT_NE(match[2].str(), "0");
  }
}

// Processes that keep one processor busy until they are dropped.
class BusyProcessor {
 public:
  BusyProcessor(int cpu, int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        for (volatile uint64_t spin = 0;; spin = spin + 1) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcessor() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Two minutes of reading without pauses, on a processor that the worker shares with two busy
// processes (it gets a third of it): the worker, told to give up after 10 s, when it has loaded its
// model and decodes its first utterance, answers with the deadline's failure in about that time,
// though that utterance alone would take it 15 s or more.
TEST(SpeechRecognitionTest, OnABusyProcessorTheWorkerAnswersAtItsDeadline) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  std::ifstream clip_file(RECORDING, std::ios::binary);
  const std::string clip_bytes{std::istreambuf_iterator<char>(clip_file), {}};
  if (clip_bytes.size() <= 44) GTEST_SKIP() << "no recording at " << RECORDING;
  std::string data;
  while (data.size() < 120 * 32'000) data.append(clip_bytes, 44);
  std::string wav = "RIFF";
  auto u32 = [&wav](uint32_t v) { for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
  u32(static_cast<uint32_t>(36 + data.size()));
  wav += "WAVEfmt ";
  u32(16);
  u32(1 | (1u << 16));  // PCM, one channel
  u32(16'000);
  u32(32'000);
  u32(2 | (16u << 16));  // two bytes a sample, 16 bits
  wav += "data";
  u32(static_cast<uint32_t>(data.size()));
  wav += data;
  ScratchFolder scratch;
  const fs::path recording = scratch.path() / "reading.wav";
  std::ofstream(recording, std::ios::binary) << wav;

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = CPU_SETSIZE - 1;
  while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
  const BusyProcessor busy(cpu, 2);
  // No time is asserted: a worker that kept decoding past its deadline would answer with words, and one that
  // never answered would be ended by its wall-clock alarm without a JSON answer; both fail below.
  int status = 0;
  const std::string answer =
      run_program({"env", "PELLORA_SPEECH_DEADLINE_SECS=10", "taskset", "-c", std::to_string(cpu),
                   PELLORA_SPEECH_CLIENT, "--worker", PELLORA_SPEECH_WORKER, "--audio", recording.string()},
                  &status);
  EXPECT_EQ(describe_wait_status(status), exit_text(3));
  EXPECT_NE(answer.find(R"("runtimeSupported":false)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("error":"The speech recogniser stopped at its deadline before the end of the recording.")"),
            std::string::npos)
      << answer;
}

}  // namespace
}  // namespace pellora::e2e
