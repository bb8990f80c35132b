// The graph worker program end to end: the client plays the desktop application over the example
// notes, and the in-process runner gives the same answer from the same stream.
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <regex>

#include "core/graph_worker/policy_graph_format.h"
#include "json/value.h"
#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

const std::string kNotes = PELLORA_EXAMPLE_NOTES;
const std::string kNonce = "000102030405060708090a0b0c0d0e0f";

std::vector<std::string> client_command(const std::string& request) {
  return {PELLORA_GRAPH_CLIENT, "--worker", PELLORA_GRAPH_WORKER, "--notes", kNotes,
          "--vocabulary", kNotes + "/vocabulary.json", "--corrections", kNotes + "/corrections.json",
          "--request", request};
}

// Runs a shell pipeline (the runner reads its stream from standard input).
std::string run_shell(const std::string& script, int* status) { return run_program({"/bin/sh", "-c", script}, status); }

// The value of `key` in a JSON object text, as written.
std::string member_of(std::string_view object_text, std::string_view key) {
  auto value = json::parse(object_text, 64);
  if (!value.ok()) return "<not JSON: " + value.error() + ">";
  auto object = value->to_object();
  if (!object.ok()) return "<not an object>";
  for (const json::Member& member : *object) {
    auto name = member.key.to_text();
    if (name.ok() && *name == key) return std::string(member.value.raw());
  }
  return "<missing>";
}

TEST(GraphWorkerTest, ClientSessionAnswersThePeopleQuestionAboutTheExampleNotes) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  int status = 0;
  const std::string output =
      run_program(client_command(R"({"operation":"people","limit":20,"include_commitments":true,"include_stats":true})"),
                  &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_wait_status(status) << "\n" << output;
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(member_of(output, "operation"), "\"people\"");
  const std::string value = member_of(output, "value");
  // Eighteen notes: the vendor call reads after the line repair, the broken one is skipped.
  EXPECT_EQ(member_of(member_of(value, "stats"), "meeting_count"), "17");
  const std::string people = member_of(value, "people");
  for (const char* name : {"\"Ana Lima\"", "\"Raj Patel\"", "\"Sofia Reyes\"", "\"Lee Wong\""}) {
    EXPECT_NE(people.find(name), std::string::npos) << name;
  }
  // The application's corrections name the diarization labels, so no label becomes a person.
  EXPECT_EQ(people.find("SPEAKER"), std::string::npos);
  EXPECT_EQ(people.find("Speaker_01"), std::string::npos);
}

// Every operation, answered by the sandboxed worker, is what the runner answers in a process of its
// own with no sandbox at all.
TEST(GraphWorkerTest, ServiceAndInProcessRunnerGiveTheSameAnswer) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  for (const std::string request :
       {R"({"operation":"rebuild_stats"})",
        R"({"operation":"people","limit":50,"include_commitments":true,"include_stats":true})",
        R"({"operation":"relationship_map","limit":100})", R"({"operation":"relationship_context","limit":20})",
        R"({"operation":"person_profile","selector":"Ana Lima"})", R"({"operation":"commitments","limit":100})",
        R"({"operation":"losing_touch","limit":30})", R"({"operation":"parakeet_boost_phrases","limit":500})"}) {
    SCOPED_TRACE(request);
    int status = 0;
    const std::string from_service = run_program(client_command(request), &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << from_service;

    const std::string script = std::string("'") + PELLORA_GRAPH_STREAM + "' --notes '" + kNotes + "' --vocabulary '" +
                               kNotes + "/vocabulary.json' --corrections '" + kNotes + "/corrections.json' --nonce " +
                               kNonce + " --request '" + request + "' | '" + PELLORA_GRAPH_RUN + "'";
    const std::string envelope = run_shell(script, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << envelope;
    EXPECT_TRUE(envelope.ends_with("}\n")) << "the runner ends its output with a line feed";
    EXPECT_EQ(member_of(envelope, "request_nonce"), "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]");
    // The rebuild's own timing is the one value two runs may differ in.
    const std::regex timing(R"("rebuild_ms":[0-9]+)");
    EXPECT_EQ(std::regex_replace(member_of(envelope, "response") + "\n", timing, "rebuild_ms"),
              std::regex_replace(from_service, timing, "rebuild_ms"));
    EXPECT_EQ(member_of(from_service, "operation"), member_of(request, "operation"));
  }
}

// The help's example requests that name a person are answered, in a process of their own, by the worker's
// request processor over the example notes (a selector some notes leave ambiguous would be refused).
TEST(GraphWorkerTest, HelpExamplesThatNameAPersonAreAnsweredOverTheExampleNotes) {
  int status = 0;
  const std::string help = run_program({PELLORA_GRAPH_CLIENT, "--help"}, &status);
  ASSERT_EQ(describe_wait_status(status), exit_text(0));
  int answered = 0;
  for (size_t at = help.find("\n    {"); at != std::string::npos; at = help.find("\n    {", at + 1)) {
    const std::string request = help.substr(at + 5, help.find('\n', at + 1) - at - 5);
    if (member_of(request, "selector") == "<missing>") continue;
    SCOPED_TRACE(request);
    const std::string envelope = run_shell(std::string("'") + PELLORA_GRAPH_STREAM + "' --notes '" + kNotes +
                                               "' --request '" + request + "' | '" + PELLORA_GRAPH_RUN + "'",
                                           &status);
    EXPECT_EQ(describe_wait_status(status), exit_text(0)) << envelope;
    EXPECT_EQ(member_of(member_of(envelope, "response"), "operation"), member_of(request, "operation"));
    ++answered;
  }
  EXPECT_EQ(answered, 2) << help;
}

// The C library's N-th allocation in the worker (counted from its first connection, on any thread)
// fails: the client gets the answer it gets without the failure, or the worker's refusal, never a
// worker that went away. With every core a failure on the threads falls back to one thread, which
// answers; on one core the same failures refuse the request, and the session still answers.
// The preloaded library cannot come before a sanitizer's runtime, so sanitizer builds skip this.
TEST(GraphWorkerTest, AnAllocationThatFailsGivesTheSameAnswerOrTheRefusal) {
#ifdef PELLORA_SANITIZED
  GTEST_SKIP() << "a preloaded allocator cannot come before the sanitizers' runtime";
#endif
  const std::string request = R"({"operation":"rebuild_stats"})";
  std::string command;
  for (const std::string& word : client_command(request)) command += " '" + word + "'";
  const std::regex timing(R"("rebuild_ms":[0-9]+)");
  int status = 0;
  const std::string expected = std::regex_replace(run_shell(command + " 2>&1", &status), timing, "rebuild_ms");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << expected;
  const std::string refused = "pellora-graph-client: finish: the worker refused it (it never says why)\n";
  size_t refusals = 0;
  for (const char* cores : {"", "taskset -c 0 "}) {
    for (const char* nth : {"300", "3000", "6000", "9000", "15000"}) {
      SCOPED_TRACE(std::string(cores) + "allocation " + nth);
      const std::string script = std::string("LD_PRELOAD='") + PELLORA_FAILING_ALLOCATION_PRELOAD +
                                 "' PELLORA_FAIL_ALLOCATION_IN=pellora-graph-worker PELLORA_FAIL_ALLOCATION=" + nth +
                                 " " + cores + command + " 2>&1";
      const std::string output = std::regex_replace(run_shell(script, &status), timing, "rebuild_ms");
      if (output == refused) {
        ++refusals;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe_wait_status(status);
        continue;
      }
      EXPECT_EQ(output, expected);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_wait_status(status);
    }
  }
  // The failures reached the request's own work: on one core some of them refused it.
  EXPECT_GT(refusals, 0u);
}

TEST(GraphWorkerTest, RunnerReportsARefusedStreamOnStandardError) {
  int status = 0;
  const std::string output =
      run_shell(std::string("printf x | '") + PELLORA_GRAPH_RUN + "' 2>&1 >/dev/null; echo \"status $?\"", &status);
  EXPECT_EQ(output, "policy graph stream header was truncated\nstatus 1\n");
}

// The runner maps a stream file on its standard input and reads a pipe: both give the same envelope,
// and a stream one byte over the cap is refused alike (a sparse file, and zeros through a pipe).
TEST(GraphWorkerTest, RunnerTakesAFileAndAPipeAlike) {
  char folder[] = "/tmp/pellora-runner-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string stream = std::string(folder) + "/stream";
  const std::string over = std::string(folder) + "/over";
  const std::string run = std::string("'") + PELLORA_GRAPH_RUN + "'";
  int status = 0;
  run_shell(std::string("'") + PELLORA_GRAPH_STREAM + "' --notes '" + kNotes + "' --nonce " + kNonce +
                " --request '{\"operation\":\"commitments\",\"limit\":5}' > '" + stream + "'",
            &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string from_file = run_shell(run + " --workers 0 < '" + stream + "'", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << from_file;
  EXPECT_EQ(run_shell("cat '" + stream + "' | " + run + " --workers 0", &status), from_file);

  const std::string cap_and_one = std::to_string(graph_worker::MAX_POLICY_GRAPH_INPUT_BYTES + 1);
  run_shell("truncate -s " + cap_and_one + " '" + over + "'", &status);
  const std::string file_refusal = run_shell(run + " < '" + over + "' 2>&1 >/dev/null; echo \"status $?\"", &status);
  EXPECT_NE(file_refusal.find("status 1"), std::string::npos) << file_refusal;
  EXPECT_EQ(run_shell("head -c " + cap_and_one + " /dev/zero | " + run + " 2>&1 >/dev/null; echo \"status $?\"",
                      &status),
            file_refusal);
  run_shell("rm -r '" + std::string(folder) + "'", &status);
}

// The runner's own thread is the eighth: 0 to 7 more are taken, anything else is refused before the
// stream is read.
TEST(GraphWorkerTest, RunnerTakesZeroToSevenWorkers) {
  const std::string refused = "pellora-graph-run: --workers needs a number from 0 to 7\nstatus 2\n";
  const struct {
    const char* workers;
    std::string expected;
  } cases[] = {
      {"0", "pellora-graph-run: standard input is empty, not a policy graph stream\nstatus 1\n"},
      {"7", "pellora-graph-run: standard input is empty, not a policy graph stream\nstatus 1\n"},
      {"8", refused}, {"-1", refused}, {"+3", refused}, {"' 3'", refused}, {"3x", refused}, {"''", refused},
  };
  for (const auto& c : cases) {
    int status = 0;
    const std::string output = run_shell(std::string("'") + PELLORA_GRAPH_RUN + "' --workers " + c.workers +
                                             " </dev/null 2>&1 >/dev/null; echo \"status $?\"",
                                         &status);
    EXPECT_EQ(output, c.expected) << c.workers;
  }
}

TEST(GraphWorkerTest, BothWorkersExportTheBridgeInterfaceTheRequirementSetterAndBothHashSlots) {
  for (const char* program : {PELLORA_GRAPH_WORKER, PELLORA_SPEECH_WORKER}) {
    int status = 0;
    const std::string symbols = run_program({"nm", "-D", "--defined-only", program}, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nm failed on " << program;
    for (const char* name : {" xpc_connection_set_peer_code_signing_requirement\n",
                             " pellora_current_process_is_trusted_distribution\n",
                             " pellora_validate_graph_authority_bundle\n",
                             " pellora_validate_apple_speech_authority_bundle\n", " EMBEDDED_GRAPH_WORKER_CDHASH\n",
                             " EMBEDDED_APPLE_SPEECH_WORKER_CDHASH\n"}) {
      EXPECT_NE(symbols.find(name), std::string::npos) << program << ":" << name;
    }
  }
}

// The graph worker carries the speech worker's hash slot and the authority's check of the speech worker's
// bundle, and nothing else of speech: no request processor, no bridge (nor its two C exports), no framework
// reference.
TEST(GraphWorkerTest, GraphWorkerCarriesNoSpeechCode) {
  int status = 0;
  const std::string symbols = run_program({"nm", "-C", PELLORA_GRAPH_WORKER}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string speech_symbols;
  size_t start = 0;
  while (start < symbols.size()) {
    size_t end = symbols.find('\n', start);
    if (end == std::string::npos) end = symbols.size();
    std::string line = symbols.substr(start, end - start);
    start = end + 1;
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("speech") == std::string::npos) continue;
    // The slot may come with a sanitizer's bookkeeping symbol named after it.
    if (line.ends_with("EMBEDDED_APPLE_SPEECH_WORKER_CDHASH") ||
        line.ends_with(" pellora_validate_apple_speech_authority_bundle")) {
      continue;
    }
    speech_symbols += line + "\n";
  }
  EXPECT_EQ(speech_symbols, "");
}

}  // namespace
}  // namespace pellora::e2e
