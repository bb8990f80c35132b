// A tool whose standard output will not take its answer (closed, a pipe whose reader has gone, a full
// disk) says so on standard error and ends with its own status, 74, rather than 1 without a word or a
// death by SIGPIPE.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

const std::string kNotes = PELLORA_EXAMPLE_NOTES;
const std::string kRequest = R"({"operation":"rebuild_stats"})";

enum class Output { kClosed, kFull, kBrokenPipe };

// Runs a program with its standard output as `output` and standard input from `input` (when given);
// returns what it wrote to standard error.
std::string run_with_output(const std::vector<std::string>& command, Output output, const std::string& input,
                            int* status) {
  int errors[2];
  int answer[2];
  if (pipe(errors) != 0 || pipe(answer) != 0) return "pipe failed";
  // No reader from the start: every write of the program meets a pipe without one.
  close(answer[0]);
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(errors[1], 2);
    if (!input.empty()) dup2(open(input.c_str(), O_RDONLY), 0);
    switch (output) {
      case Output::kClosed: close(1); break;
      case Output::kFull: dup2(open("/dev/full", O_WRONLY), 1); break;
      case Output::kBrokenPipe: dup2(answer[1], 1); break;
    }
    close(errors[0]);
    close(errors[1]);
    close(answer[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(errors[1]);
  close(answer[1]);
  return read_to_end_and_wait(errors[0], pid, status);
}

TEST(ToolOutputTest, AnAnswerThatCannotBeWrittenIsSaidWithItsOwnStatus) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  ScratchFolder scratch;
  const std::string stream = (scratch.path() / "stream").string();
  const std::string raw_audio = (scratch.path() / "audio.raw").string();
  std::ofstream(raw_audio, std::ios::binary) << std::string(4, '\0');
  int status = 0;
  run_program({"/bin/sh", "-c",
               std::string("'") + PELLORA_GRAPH_STREAM + "' --notes '" + kNotes + "' --request '" + kRequest + "' > '" +
                   stream + "'"},
              &status);
  ASSERT_EQ(describe_wait_status(status), exit_text(0));

  struct Tool {
    std::vector<std::string> command;
    std::string input;
  };
  const Tool tools[] = {
      {{PELLORA_GRAPH_CLIENT, "--worker", PELLORA_GRAPH_WORKER, "--notes", kNotes, "--request", kRequest}, ""},
      {{PELLORA_SPEECH_CLIENT, "--worker", PELLORA_SPEECH_WORKER, "--audio", raw_audio, "--raw", "--echo"}, ""},
      {{PELLORA_GRAPH_STREAM, "--notes", kNotes, "--request", kRequest}, ""},
      {{PELLORA_GRAPH_RUN, "--workers", "0"}, stream},
      {{PELLORA_CODESIGN, "show", PELLORA_GRAPH_WORKER}, ""},
  };
  const struct {
    Output output;
    const char* reason;
  } outputs[] = {
      {Output::kClosed, "Bad file descriptor"},
      {Output::kFull, "No space left on device"},
      {Output::kBrokenPipe, "Broken pipe"},
  };
  for (const Tool& tool : tools) {
    const std::string name = fs::path(tool.command[0]).filename().string();
    for (const auto& output : outputs) {
      SCOPED_TRACE(name + ", " + output.reason);
      const std::string errors = run_with_output(tool.command, output.output, tool.input, &status);
      EXPECT_EQ(errors, name + ": cannot write the answer to standard output: " + output.reason + "\n");
      EXPECT_EQ(describe_wait_status(status), exit_text(74));
    }
  }
}

}  // namespace
}  // namespace pellora::e2e
