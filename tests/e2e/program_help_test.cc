// "--help" in every program with a command line: the usage on standard output, status 0, and nothing
// else done, wherever among the arguments it stands.
#include <string>
#include <vector>

#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

TEST(ProgramHelpTest, EveryProgramPrintsItsUsageAndSucceeds) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
  };
  // Later cases put "--help" after other words (a subcommand, "--workers 2", a worker path that
  // does not exist) to check that it wins wherever it stands.
  const Case cases[] = {
      {PELLORA_CODESIGN, {"--help"}},
      {PELLORA_CODESIGN, {"sign", "--help"}},
      {PELLORA_CORPUS_GEN, {"--help"}},
      {PELLORA_GRAPH_CLIENT, {"--help"}},
      {PELLORA_GRAPH_RUN, {"--help"}},
      {PELLORA_GRAPH_RUN, {"--workers", "2", "--help"}},
      {PELLORA_GRAPH_STREAM, {"--help"}},
      {PELLORA_SPEECH_CLIENT, {"--help"}},
      {PELLORA_SPEECH_CLIENT, {"--worker", "/nonexistent", "--help"}},
      {VANTEL_CALENDAR_HELPER, {"--help"}},
      {VANTEL_MIC_CHECK, {"--help"}},
  };
  for (const Case& c : cases) {
    const std::string name = fs::path(c.program).filename().string();
    SCOPED_TRACE(name + " " + testing::PrintToString(c.arguments));
    // The full program path comes first, then the case's arguments unchanged, with no shell to
    // quote them.
    std::vector<std::string> command = {c.program};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    int status = 0;
    const std::string output = run_program(command, &status);
    EXPECT_EQ(describe_wait_status(status), exit_text(0));
    // rfind with position 0 finds the prefix only at the start, so it yields 0 only when the
    // output begins "usage: NAME ". NAME is the file name alone, not the full path.
    EXPECT_EQ(output.rfind("usage: " + name + " ", 0), 0u) << output;
    EXPECT_TRUE(output.ends_with('\n')) << output;
  }
}

}  // namespace
}  // namespace pellora::e2e
