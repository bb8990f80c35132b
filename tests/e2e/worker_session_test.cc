// The one-session protocol seen from a real client: this test program is signed as the desktop
// application and talks to the test worker process over the socket transport.
#include <csignal>
#include <functional>

#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

using worker_service::make_session_message;
using worker_service::send_session_message;
using worker_service::SessionNonce;
using worker_service::SessionReply;

// Sends and expects a reply to come back.
SessionReply exchange(const Object& connection, const Object& message) {
  // A failed send is recorded as a non-fatal test failure, and the caller gets a
  // default-constructed reply. Later checks then fail on that reply's fields instead of reading an
  // empty result.
  auto reply = send_session_message(connection.get(), message.get());
  EXPECT_TRUE(reply.ok()) << reply.error();
  return reply.ok() ? *reply : SessionReply{};
}

// Passing std::nullopt as the nonce builds a chunk without the service nonce, which the "no
// service nonce" case relies on.
Object chunk(uint64_t sequence, std::string_view data, const std::optional<SessionNonce>& nonce) {
  Object message = make_session_message("chunk", nonce);
  xpc_dictionary_set_uint64(message.get(), "sequence", sequence);
  xpc_dictionary_set_data(message.get(), "data", data.data(), data.size());
  return message;
}

// Takes the message by value and returns it, so a call can add a field inline to a fresh
// make_session_message.
Object with_number(Object message, const char* key, uint64_t value) {
  xpc_dictionary_set_uint64(message.get(), key, value);
  return message;
}

TEST(WorkerSessionTest, WholeSessionEchoesTheRequestInChunksAndPulls) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  auto worker = launch(PELLORA_E2E_WORKER);
  Object connection = connect(*worker);
  // Three chunks and three pulls, the last of each partial.
  std::vector<uint8_t> request(150'000);
  // i * 7 truncated to a byte (e.g. i = 37 gives 259, stored as 3) makes a varying pattern, so a
  // chunk lost, repeated or misordered would change the echoed bytes.
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7);
  auto response = worker_service::run_worker_session(connection.get(), request, 1 << 20);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(*response, request);
  // A completed session ends the worker with status 0; the test waits up to 5 s for it.
  EXPECT_EQ(describe_wait_status(worker->wait_for_exit(5s)), exit_text(0));
}

// Chunks go out several at a time before their replies are read: the first one refused (here the one
// that passes the worker's 1 MiB request limit) is the one named, whatever was sent after it.
TEST(WorkerSessionTest, TheFirstRefusedChunkIsNamedThoughMoreWereInFlight) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  auto worker = launch(PELLORA_E2E_WORKER);
  Object connection = connect(*worker);
  // The request is 1,048,576 + 245,760 = 1,294,336 bytes. With 61,440-byte chunks, chunk 17 (bytes
  // 1,044,480 to 1,105,919) is the first to cross 1 MiB.
  const std::vector<uint8_t> request((size_t{1} << 20) + 4 * 61'440, 'r');
  auto response = worker_service::run_worker_session(connection.get(), request, 1 << 20);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "chunk 17: the worker refused it (it never says why)");
  EXPECT_EQ(describe_wait_status(worker->wait_for_exit(5s)), exit_text(0));
}

// Each case ends the worker process, so every case launches its own worker.
TEST(WorkerSessionTest, ProcessEndingReplies) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  struct Case {
    const char* name;
    // Acts after a successful "begin"; returns the last reply, or nothing when none is due.
    std::function<std::optional<SessionReply>(const Object& connection, const SessionNonce& nonce)> act;
    // ok is what the last reply is expected to say, and exit_status is the worker's expected exit
    // code.
    bool ok;
    int exit_status;
  };
  const Case cases[] = {
      {"abort", [](auto& c, auto& n) { return exchange(c, make_session_message("abort", n)); }, true, 0},
      {"processor failure",
       [](auto& c, auto& n) {
         exchange(c, chunk(0, "fail", n));
         return exchange(c, with_number(make_session_message("finish", n), "sequence", 1));
       },
       false, 0},
      {"chunk out of sequence", [](auto& c, auto& n) { return exchange(c, chunk(1, "x", n)); }, false, 0},
      {"pull before finish",
       [](auto& c, auto& n) { return exchange(c, with_number(make_session_message("pull", n), "offset", 0)); },
       false, 0},
      {"wrong service nonce",
       [](auto& c, SessionNonce n) {
         // Flips the low bit of byte 15, so the nonce sent differs from the one the worker issued.
         n[15] ^= 1;
         return exchange(c, chunk(0, "x", n));
       },
       false, 71},
      {"no service nonce", [](auto& c, auto&) { return exchange(c, chunk(0, "x", std::nullopt)); }, false, 71},
      {"message that expects no reply",
       [](auto& c, auto& n) -> std::optional<SessionReply> {
         // The message is sent without waiting for a reply, and the worker then ends with 71, as
         // it does for a nonce fault.
         xpc_connection_send_message(c.get(), chunk(0, "x", n).get());
         return std::nullopt;
       },
       false, 71},
      {"claimed peer goes away",
       [](auto& c, auto&) -> std::optional<SessionReply> {
         // Cancelling the connection that claimed the session makes the worker exit with 72.
         xpc_connection_cancel(c.get());
         return std::nullopt;
       },
       false, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = launch(PELLORA_E2E_WORKER);
    Object connection = connect(*worker);
    // "begin" goes out without a nonce; the reply supplies the nonce that every later message in
    // the session must carry.
    const SessionReply begun = exchange(connection, make_session_message("begin", std::nullopt));
    ASSERT_TRUE(begun.ok);
    EXPECT_FALSE(begun.terminal);
    const std::optional<SessionNonce> nonce = nonce_of(begun);
    ASSERT_TRUE(nonce.has_value());

    // Any reply that ends a case must be terminal and must repeat the session's nonce.
    const std::optional<SessionReply> last = c.act(connection, *nonce);
    if (last) {
      EXPECT_EQ(last->ok, c.ok);
      EXPECT_TRUE(last->terminal);
      EXPECT_EQ(nonce_of(*last), nonce);
    }
    EXPECT_EQ(describe_wait_status(worker->wait_for_exit(5s)), exit_text(c.exit_status));
  }
}

TEST(WorkerSessionTest, ConnectionsThatNeverClaimTheSessionDoNotEndTheWorker) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  auto worker = launch(PELLORA_E2E_WORKER);
  {
    Object idle = connect(*worker);
    // A pull sent before any "begin" is refused without ending anything, yet the reply still
    // carries a nonce.
    const SessionReply early = exchange(idle, with_number(make_session_message("pull", std::nullopt), "offset", 0));
    EXPECT_FALSE(early.ok);
    EXPECT_FALSE(early.terminal);
    EXPECT_TRUE(nonce_of(early).has_value());
    xpc_connection_cancel(idle.get());
  }
  // An empty result means the worker is still running after 200 ms, so the idle connection did not
  // end it.
  EXPECT_FALSE(worker->wait_for_exit(200ms).has_value());

  Object connection = connect(*worker);
  // "size:61441" asks for a response of 61,441 bytes.
  auto response = worker_service::run_worker_session(connection.get(), bytes_of("size:61441"), 1 << 20);
  ASSERT_TRUE(response.ok()) << response.error();
  ASSERT_EQ(response->size(), 61'441u);
  // Byte i is i % 251, so byte 61,440 is expected to be 196.
  EXPECT_EQ((*response)[61'440], 61'440 % 251);
  EXPECT_EQ(describe_wait_status(worker->wait_for_exit(5s)), exit_text(0));
}

TEST(WorkerSessionTest, SecondConnectionIsBusyWhileTheFirstSessionGoesOn) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  auto worker = launch(PELLORA_E2E_WORKER);
  Object first = connect(*worker);
  Object second = connect(*worker);
  const SessionReply begun = exchange(first, make_session_message("begin", std::nullopt));
  ASSERT_TRUE(begun.ok);
  const std::optional<SessionNonce> nonce = nonce_of(begun);
  ASSERT_TRUE(nonce.has_value());

  // The busy refusal reports the nonce of the first connection's session.
  const SessionReply refused = exchange(second, make_session_message("begin", std::nullopt));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.busy);
  EXPECT_FALSE(refused.terminal);
  EXPECT_EQ(nonce_of(refused), nonce);
  // After the busy reply the worker cancels that connection at its next message.
  EXPECT_FALSE(send_session_message(second.get(), make_session_message("begin", std::nullopt).get()).ok());

  EXPECT_TRUE(exchange(first, chunk(0, "hello", nonce)).ok);
  // finish carries sequence 1, the number of chunks sent (only chunk 0), and the reply gives the
  // response length: 5 for "hello".
  const SessionReply finished = exchange(first, with_number(make_session_message("finish", nonce), "sequence", 1));
  EXPECT_TRUE(finished.ok);
  EXPECT_EQ(finished.length, 5u);
  // A single pull from offset 0 returns all 5 bytes, and that reply is terminal.
  const SessionReply pulled = exchange(first, with_number(make_session_message("pull", nonce), "offset", 0));
  EXPECT_TRUE(pulled.ok);
  EXPECT_TRUE(pulled.terminal);
  EXPECT_EQ(pulled.data, bytes_of("hello"));
  EXPECT_EQ(describe_wait_status(worker->wait_for_exit(5s)), exit_text(0));
}

// Each mode makes the worker fail during start-up, and both are expected to end with status 70.
TEST(WorkerStartTest, StartUpFailuresEndWithStatus70) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  for (const char* mode : {"failing-random", "nonce-already-set"}) {
    auto worker = launch(PELLORA_E2E_WORKER, {mode});
    EXPECT_EQ(describe_wait_status(worker->wait_for_exit(5s)), exit_text(70)) << mode;
  }
}

TEST(WorkerStartTest, AWorkerNobodyTalksToEndsByItsAlarm) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  // Also when it was started with the alarm ignored and blocked: the worker undoes both itself.
  for (const char* mode : {"short-clock", "alarm-left-off"}) {
    auto worker = launch(PELLORA_E2E_WORKER, {mode});
    // The worker ends by SIGALRM; the wait here is 10 s rather than the 5 s used elsewhere.
    EXPECT_EQ(describe_wait_status(worker->wait_for_exit(10s)), "signal " + std::to_string(SIGALRM)) << mode;
  }
}

}  // namespace
}  // namespace pellora::e2e
