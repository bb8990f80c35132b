// Who may talk to a worker: only the desktop application (or its development variant) signed by the
// team, and only while the worker's own signature is the team's. Client copies with other signatures
// are made at test time with the signing tool and the build's anchor key.
#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

constexpr const char* kTeam = SIGNING_TEAM_IDENTIFIER;
constexpr const char* kOtherTeam = "AAAAAAAAAA";
const std::string kApp = DESKTOP_APP_SIGNING_IDENTIFIER;

TEST(PeerSignatureTest, OnlyTheApplicationsSignatureGetsRepliesThrough) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  ScratchFolder scratch;
  const fs::path probe = PELLORA_E2E_PEER;
  struct Case {
    const char* name;
    fs::path client;
    const char* expected;
  };
  const fs::path application = signed_copy(probe, scratch.path() / "application", kApp, kTeam);
  const Case cases[] = {
      {"application", application, "reply ok=1 busy=0 terminal=0\nworker exit 0\n"},
      {"development variant", signed_copy(probe, scratch.path() / "development", kApp + ".dev", kTeam),
       "reply ok=1 busy=0 terminal=0\nworker exit 0\n"},
      {"unsigned", [&] {
         fs::copy_file(probe, scratch.path() / "unsigned");
         return scratch.path() / "unsigned";
       }(),
       "error\nworker running\n"},
      {"another team", signed_copy(probe, scratch.path() / "other-team", kApp, kOtherTeam), "error\nworker running\n"},
      {"another identifier", signed_copy(probe, scratch.path() / "other-app", "com.example.other", kTeam),
       "error\nworker running\n"},
      {"another identifier with the suffix", signed_copy(probe, scratch.path() / "dev-dev", kApp + ".dev.dev", kTeam),
       "error\nworker running\n"},
      {"altered after signing", altered_copy(application, scratch.path() / "altered"), "error\nworker running\n"},
  };
  for (const Case& c : cases) {
    int status = 0;
    const std::string output = run_program({c.client.string(), PELLORA_E2E_WORKER}, &status);
    EXPECT_EQ(output, c.expected) << c.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
  }
}

// This test program is the application here; the worker's own signature varies.
TEST(PeerSignatureTest, AWorkerWithoutTheTeamsSignatureRefusesEveryConnection) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  ScratchFolder scratch;
  const fs::path worker_program = PELLORA_E2E_WORKER;
  const fs::path workers[] = {
      signed_copy(worker_program, scratch.path() / "other-team-worker", "com.granswicke.pellora-e2e-worker", kOtherTeam),
      altered_copy(worker_program, scratch.path() / "altered-worker"),
  };
  for (const fs::path& program : workers) {
    SCOPED_TRACE(program.filename().string());
    auto worker = launch(program.string());
    for (int attempt = 0; attempt < 2; ++attempt) {
      Object connection = connect(*worker);
      auto reply = worker_service::send_session_message(connection.get(),
                                               worker_service::make_session_message("begin", std::nullopt).get());
      EXPECT_FALSE(reply.ok()) << "attempt " << attempt;
    }
    EXPECT_FALSE(worker->wait_for_exit(200ms).has_value());
  }
}

}  // namespace
}  // namespace pellora::e2e
