// A real recording transcribed by the real speech worker, sent by the speech client as the desktop
// application sends it: the worker loads its speech framework with the program and recognises
// inside its process ceilings (no child processes, its address-space cap, its wall clock).
#include <sys/utsname.h>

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

}  // namespace
}  // namespace pellora::e2e
