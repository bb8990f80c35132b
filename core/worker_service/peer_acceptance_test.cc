/*
 * Tests acceptance of new connections by driving accept_peer_connection_with through an
 * AcceptanceEnvironment built from the globals and fixture members below, so trust, the
 * requirement setter and the nonce cell can each be set per case. The refusal table checks each
 * step in order: which refusal text comes back, whether the setter was reached, and that the
 * connection is cancelled without being resumed. The accepted case then sends a begin event
 * through the installed handler to reach a session. The handler tests use the process-wide params
 * and default environment, which can be set only once per program.
 */
#include "core/worker_service/peer_acceptance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/worker_service/session.h"
#include "core/worker_service/test_params.h"
#include "native/signing_authority/requirement_texts.h"
#include "platform/xpc/socket_transport.h"
#include "platform/xpc/test_connection.h"

namespace pellora::worker_service {
namespace {

using testing::GRAPH_LIKE_PARAMS;
using testing::SPEECH_LIKE_PARAMS;

using pellora::platform::xpc::Object;
namespace xpc = pellora::platform::xpc;

// The stand-in setter the tests hand to acceptance, and what it saw.
int setter_calls = 0;
std::string setter_requirement;
int setter_result = 0;
// Counts its calls and copies the requirement so tests can check it was installed once and exactly
// as formatted; a nonzero setter_result makes acceptance refuse with REFUSAL_REQUIREMENT_REJECTED.
int fake_setter(xpc_connection_t, const char* requirement) {
  ++setter_calls;
  setter_requirement = requirement;
  return setter_result;
}
PeerRequirementSetter find_fake_setter() { return &fake_setter; }
PeerRequirementSetter find_no_setter() { return nullptr; }

int32_t trust_value = 1;
int32_t fake_trust() { return trust_value; }

class PeerAcceptanceTest : public ::testing::Test {
 protected:
  // These globals are shared by every test in the file, so each test puts them back: trust 1, the
  // only trusted answer, and setter result 0, meaning installed.
  void SetUp() override {
    setter_calls = 0;
    setter_requirement.clear();
    setter_result = 0;
    trust_value = 1;
    nonce_.fill(0x3c);
  }
  // With both defaults the environment lets acceptance reach Accepted; each flag turns off one
  // step.
  AcceptanceEnvironment environment(bool nonce_set = true, bool setter_found = true) {
    if (nonce_set) cell_.set(nonce_);
    return AcceptanceEnvironment{
        .process_trust = &fake_trust,
        .find_requirement_setter = setter_found ? &find_fake_setter : &find_no_setter,
        .service_nonce = &cell_,
        .session_claimed = &claimed_,
    };
  }

  ServiceNonce nonce_{};
  ServiceNonceCell cell_;
  std::atomic<bool> claimed_{false};
};

TEST_F(PeerAcceptanceTest, IgnoresWhatIsNotAConnection) {
  Object dictionary = Object::adopt(xpc_dictionary_create_empty());
  // Null and a dictionary both stop at the first check, before trust or the setter is consulted,
  // so the setter count stays zero.
  for (xpc_object_t object : {static_cast<xpc_object_t>(nullptr), dictionary.get()}) {
    Acceptance result = accept_peer_connection_with(object, GRAPH_LIKE_PARAMS, environment());
    EXPECT_EQ(result.outcome, AcceptanceOutcome::Ignored);
  }
  EXPECT_EQ(setter_calls, 0);
}

TEST_F(PeerAcceptanceTest, RefusalsCancelWithoutResuming) {
  struct Case {
    const char* name;
    int32_t trust;
    bool setter_found;
    int setter_result;
    bool nonce_set;
    std::optional<std::string_view> refusal;
    int setter_calls;
  };
  // The last column follows the order of the checks: a trust failure or a missing setter stops
  // before any install (0 calls), while the nonce is read only after the requirement is installed
  // (1 call); a missing nonce refuses with no text.
  const Case cases[] = {
      {"another team", 0, true, 0, true, REFUSAL_NOT_DISTRIBUTION_BUILD, 0},
      {"signature not evaluated", -1, true, 0, true, REFUSAL_SIGNING_AUTHORITY_UNKNOWN, 0},
      {"unexpected trust answer", 2, true, 0, true, REFUSAL_SIGNING_AUTHORITY_UNKNOWN, 0},
      {"no requirement setter", 1, false, 0, true, REFUSAL_NO_REQUIREMENT_SETTER, 0},
      {"requirement rejected", 1, true, -1, true, REFUSAL_REQUIREMENT_REJECTED, 1},
      {"no service nonce", 1, true, 0, false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so SetUp runs by hand; otherwise the previous case's trust
    // value and setter count would carry over.
    SetUp();
    ServiceNonceCell empty;
    trust_value = c.trust;
    setter_result = c.setter_result;
    AcceptanceEnvironment env = environment(true, c.setter_found);
    if (!c.nonce_set) env.service_nonce = &empty;
    Object connection = xpc::create_test_connection();
    Acceptance result = accept_peer_connection_with(connection.get(), GRAPH_LIKE_PARAMS, env);
    EXPECT_EQ(result.outcome, AcceptanceOutcome::Refused) << c.name;
    EXPECT_EQ(result.refusal, c.refusal) << c.name;
    EXPECT_EQ(setter_calls, c.setter_calls) << c.name;
    EXPECT_TRUE(xpc::test_connection_cancelled(connection.get())) << c.name;
    EXPECT_FALSE(xpc::test_connection_resumed(connection.get())) << c.name;
  }
}

TEST_F(PeerAcceptanceTest, AcceptedConnectionCarriesThePeerRequirementAndServesASession) {
  Object connection = xpc::create_test_connection();
  Acceptance result = accept_peer_connection_with(connection.get(), GRAPH_LIKE_PARAMS, environment());
  ASSERT_EQ(result.outcome, AcceptanceOutcome::Accepted);
  EXPECT_EQ(setter_calls, 1);
  // Both the release identifier and its ".dev" variant are accepted, with the Apple anchor and the
  // signing team's organizational unit.
  const std::string clause = "(identifier \"" DESKTOP_APP_SIGNING_IDENTIFIER "\" or identifier \"" DESKTOP_APP_SIGNING_IDENTIFIER ".dev\")";
  EXPECT_EQ(setter_requirement, clause + " and anchor apple generic and certificate leaf[subject.OU] = \"" +
                                    SIGNING_TEAM_IDENTIFIER + "\"");
  EXPECT_TRUE(xpc::test_connection_resumed(connection.get()));
  EXPECT_FALSE(xpc::test_connection_cancelled(connection.get()));

  Object begin = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_string(begin.get(), "command", "begin");
  // The begin command must get exactly one reply carrying ok and the nonce the cell held, and it
  // must mark the session claimed.
  xpc::deliver_test_event(connection.get(), begin.get());
  const auto sends = xpc::test_connection_sends(connection.get());
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].kind, xpc::TestSend::Kind::Reply);
  EXPECT_TRUE(xpc_dictionary_get_bool(sends[0].object.get(), "ok"));
  size_t length = 0;
  const void* nonce = xpc_dictionary_get_data(sends[0].object.get(), "service_nonce", &length);
  ASSERT_EQ(length, nonce_.size());
  EXPECT_EQ(std::memcmp(nonce, nonce_.data(), length), 0);
  EXPECT_TRUE(claimed_.load());
}

// Acceptance finds the platform's setter by name at run time, so a program that links the transport
// must carry it in its dynamic symbol table; otherwise every connection would be refused.
TEST(PeerAcceptanceHandlerTest, TheDefaultEnvironmentFindsTheTransportsRequirementSetter) {
  // Compares function addresses: the lookup by name must find the same symbol the transport links.
  EXPECT_EQ(default_acceptance_environment().find_requirement_setter(),
            &xpc_connection_set_peer_code_signing_requirement);
}

TEST(PeerAcceptanceHandlerTest, RefusesBeforeTheWorkerIsNamedAndWhenThisProgramIsUnsigned) {
  Object first = xpc::create_test_connection();
  accept_peer_connection(first.get());
  EXPECT_TRUE(xpc::test_connection_cancelled(first.get()));

  // The second call returns false because the params already set stay in place.
  EXPECT_TRUE(set_accepted_worker_params(GRAPH_LIKE_PARAMS));
  EXPECT_FALSE(set_accepted_worker_params(SPEECH_LIKE_PARAMS));
  // This test program carries no signature, so its own signing authority cannot be established.
  Object second = xpc::create_test_connection();
  // With params set, acceptance reaches the trust check; an unsigned program never answers 1, so
  // the connection is cancelled.
  accept_peer_connection(second.get());
  EXPECT_TRUE(xpc::test_connection_cancelled(second.get()));
  EXPECT_FALSE(xpc::test_connection_resumed(second.get()));
}

}  // namespace
}  // namespace pellora::worker_service
