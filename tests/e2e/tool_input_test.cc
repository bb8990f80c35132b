// What the tools say to a user's mistake: a path that is no file where a file is wanted, and a worker
// program that cannot be started or ends before it answers. Each gets one line on standard error that
// names the path and the reason, and a status that is not 0; nothing reaches a worker, nothing aborts.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

const std::string kRequest = R"({"operation":"rebuild_stats"})";

// Runs a program to its end and returns what it wrote to standard error (standard output is dropped).
std::string run_for_errors(std::vector<std::string> command, int* status) {
  command.insert(command.begin(), {"/bin/sh", "-c", R"(exec "$0" "$@" 2>&1 >/dev/null)"});
  return run_program(command, status);
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

class ToolInputTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

TEST_F(ToolInputTest, APathThatIsNoFileIsNamedWithItsReason) {
  const std::string folder = scratch_.path().string();
  const std::string notes = (scratch_.path() / "notes").string();  // no notes: nothing to read before the path
  const std::string empty = (scratch_.path() / "empty").string();
  const std::string locked = (scratch_.path() / "locked").string();
  const std::string raw_audio = (scratch_.path() / "audio.raw").string();
  fs::create_directories(notes);
  write_file(empty, "", fs::perms::owner_read | fs::perms::owner_write);
  write_file(locked, "text", fs::perms::none);
  write_file(raw_audio, std::string(4, '\0'), fs::perms::owner_read | fs::perms::owner_write);

  enum Kind { kFolder, kDevice, kEmpty, kUnreadable, kLocked };
  struct Path {
    std::string path;
    std::string reason;
  };
  const Path paths[] = {
      {folder, folder + " is a folder, not a file"},
      {"/dev/null", "/dev/null is a device, not a file"},
      {empty, empty + " is empty"},
      // A regular file that opens for anyone and fails to read.
      {"/proc/self/mem", "cannot read /proc/self/mem: Input/output error"},
      {locked, "cannot open " + locked + ": Permission denied"},
  };
  // The superuser opens any file whatever its mode.
  const bool modes_hold = ::geteuid() != 0;

  struct Tool {
    std::vector<std::string> command;  // "@" stands for the path
    std::string prefix;                // the line's start, before the reason
    std::vector<Kind> kinds;           // a folder for every one (where the tools once aborted), then others
  };
  const std::string worker = PELLORA_GRAPH_WORKER;
  const std::string key = PELLORA_SIGNING_KEY;
  const std::string out = (scratch_.path() / "out").string();
  const Tool tools[] = {
      {{PELLORA_GRAPH_CLIENT, "--worker", worker, "--notes", notes, "--request", kRequest, "--vocabulary", "@"},
       "pellora-graph-client: --vocabulary: ", {kFolder, kUnreadable}},
      {{PELLORA_GRAPH_CLIENT, "--worker", worker, "--notes", notes, "--request", kRequest, "--corrections", "@"},
       "pellora-graph-client: --corrections: ", {kFolder, kEmpty}},
      {{PELLORA_GRAPH_CLIENT, "--worker", "@", "--notes", notes, "--request", kRequest},
       "pellora-graph-client: cannot start the worker: ", {kFolder, kDevice, kEmpty, kLocked}},
      {{PELLORA_GRAPH_STREAM, "--notes", notes, "--request", kRequest, "--vocabulary", "@"},
       "pellora-graph-stream: --vocabulary: ", {kFolder, kDevice}},
      {{PELLORA_GRAPH_STREAM, "--notes", notes, "--request", kRequest, "--corrections", "@"},
       "pellora-graph-stream: --corrections: ", {kFolder, kUnreadable}},
      {{PELLORA_SPEECH_CLIENT, "--worker", PELLORA_SPEECH_WORKER, "--audio", "@"}, "pellora-speech-client: --audio: ",
       {kFolder, kDevice, kEmpty, kUnreadable}},
      {{PELLORA_SPEECH_CLIENT, "--worker", "@", "--audio", raw_audio, "--raw", "--echo"},
       "pellora-speech-client: cannot start the worker: ", {kFolder, kEmpty}},
      {{PELLORA_CODESIGN, "sign", "--identifier", "x", "--key", "@", "--output", out, worker}, "pellora-codesign: ",
       {kFolder, kEmpty}},
      {{PELLORA_CODESIGN, "sign", "--identifier", "x", "--key", key, "--output", out, "@"}, "pellora-codesign: ",
       {kFolder, kDevice}},
      {{PELLORA_CODESIGN, "verify", "@"}, "pellora-codesign: ", {kFolder, kLocked}},
      {{PELLORA_CODESIGN, "show", "@"}, "pellora-codesign: ", {kFolder, kEmpty}},
  };
  for (const Tool& tool : tools) {
    for (Kind kind : tool.kinds) {
      if (kind == kLocked && !modes_hold) continue;
      std::vector<std::string> command = tool.command;
      for (std::string& argument : command) {
        if (argument == "@") argument = paths[kind].path;
      }
      SCOPED_TRACE(testing::PrintToString(command));
      int status = 0;
      EXPECT_EQ(run_for_errors(command, &status), tool.prefix + paths[kind].reason + "\n");
      EXPECT_EQ(describe_wait_status(status), exit_text(1));
    }
  }

  int status = 0;
  const std::string generator = PELLORA_CORPUS_GEN;
  EXPECT_EQ(run_for_errors({generator, "--out", empty, "--notes", "1"}, &status),
            "pellora-corpus-gen: cannot make the folder " + empty + "/notes: Not a directory\n");
  EXPECT_EQ(describe_wait_status(status), exit_text(1));
  EXPECT_EQ(run_program({"/bin/sh", "-c", std::string("'") + PELLORA_GRAPH_RUN + "' <'" + folder + "' 2>&1"}, &status),
            "pellora-graph-run: standard input is a folder, not a policy graph stream\n");
  EXPECT_EQ(describe_wait_status(status), exit_text(2));
}

// A note that is not UTF-8 (a Latin-1 one, say) is named by its path in one line, by the client (which
// gives its session up midway) and by the stream tool; through a pipe the runner adds nothing, since
// the stream tool then writes nothing.
TEST_F(ToolInputTest, ANoteThatIsNotUtf8IsNamedOnceByItsPath) {
  const fs::path notes = scratch_.path() / "notes";
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  fs::create_directories(notes / "a");
  fs::create_directories(notes / "b");
  // Enough notes ahead of it that the stream is under way when it is met.
  for (int i = 0; i < 40; ++i) write_file(notes / "a" / (std::to_string(i) + ".md"), std::string(20'000, 'a'), rw);
  write_file(notes / "b" / "latin1.md", "caf\xe9\n", rw);
  const std::string line = "note " + (notes / "b" / "latin1.md").string() + " is not UTF-8 text\n";

  int status = 0;
  EXPECT_EQ(run_for_errors({PELLORA_GRAPH_CLIENT, "--worker", PELLORA_GRAPH_WORKER, "--notes", notes.string(),
                            "--request", kRequest},
                           &status),
            "pellora-graph-client: " + line);
  EXPECT_EQ(describe_wait_status(status), exit_text(1));

  const std::string pipe = std::string("'") + PELLORA_GRAPH_STREAM + "' --notes '" + notes.string() +
                           "' --request '" + kRequest + "' | '" + PELLORA_GRAPH_RUN + "'; echo \"runner $?\"";
  EXPECT_EQ(run_program({"/bin/sh", "-c", "(" + pipe + ") 2>&1"}, &status), "pellora-graph-stream: " + line + "runner 1\n");
  // Given nothing by any other means, the runner says so.
  EXPECT_EQ(run_program({"/bin/sh", "-c", std::string("'") + PELLORA_GRAPH_RUN + "' </dev/null 2>&1"}, &status),
            "pellora-graph-run: standard input is empty, not a policy graph stream\n");
  EXPECT_EQ(describe_wait_status(status), exit_text(1));
}

// The client names the program it could not start, or that ended before it answered, and how it ended.
TEST_F(ToolInputTest, ClientsNameTheWorkerThatCouldNotStartOrEndedBeforeAnswering) {
  const fs::path not_executable = scratch_.path() / "not-executable";
  const fs::path exits = scratch_.path() / "exits-78";
  const fs::path killed = scratch_.path() / "killed";
  const fs::path not_a_program = scratch_.path() / "not-a-program";
  const fs::path raw_audio = scratch_.path() / "audio.raw";
  const fs::path notes = scratch_.path() / "notes";
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  fs::create_directories(notes);
  write_file(not_executable, "#!/bin/sh\n", rw);
  write_file(not_a_program, "text\n", rw | fs::perms::owner_exec);
  write_file(exits, "#!/bin/sh\nexit 78\n", rw | fs::perms::owner_exec);
  write_file(killed, "#!/bin/sh\nkill -SEGV $$\n", rw | fs::perms::owner_exec);
  write_file(raw_audio, std::string(4, '\0'), rw);

  struct Client {
    std::string program;
    std::vector<std::string> arguments;
  };
  const Client clients[] = {
      {PELLORA_GRAPH_CLIENT, {"--notes", notes.string(), "--request", kRequest}},
      {PELLORA_SPEECH_CLIENT, {"--audio", raw_audio.string(), "--raw", "--echo"}},
  };
  struct Worker {
    fs::path program;
    std::string line_start;  // what follows may say which step of the session met the end
  };
  const Worker workers[] = {
      {not_executable, "cannot start the worker: " + not_executable.string() + " is not executable\n"},
      {not_a_program, "the worker " + not_a_program.string() +
                          " ended with status 127, as a program that cannot be executed does, before answering ("},
      {exits, "the worker " + exits.string() + " ended with status 78 before answering ("},
      {killed, "the worker " + killed.string() + " ended with signal 11 (Segmentation fault) before answering ("},
  };
  for (const Client& client : clients) {
    const std::string name = fs::path(client.program).filename().string();
    for (const Worker& worker : workers) {
      std::vector<std::string> command = {client.program, "--worker", worker.program.string()};
      command.insert(command.end(), client.arguments.begin(), client.arguments.end());
      SCOPED_TRACE(testing::PrintToString(command));
      int status = 0;
      const std::string errors = run_for_errors(command, &status);
      EXPECT_EQ(errors.rfind(name + ": " + worker.line_start, 0), 0u) << errors;
      EXPECT_TRUE(errors.ends_with(")\n") || errors.ends_with("executable\n")) << errors;
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
      EXPECT_EQ(describe_wait_status(status), exit_text(1));
    }
  }
}

}  // namespace
}  // namespace pellora::e2e
