#include "platform/xpc/socket_transport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/testing/oversized_packet.h"
#include "platform/xpc/wire.h"

namespace pellora::platform::xpc {
namespace {

using namespace std::chrono_literals;

Object dictionary_with_data(const std::string& text) {
  Object d = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_data(d.get(), "data", text.data(), text.size());
  return d;
}

std::string data_of(xpc_object_t d, const char* key = "data") {
  size_t length = 0;
  const void* p = xpc_dictionary_get_data(d, key, &length);
  return p == nullptr ? std::string("<none>") : std::string(static_cast<const char*>(p), length);
}

// Collects a connection's events for a test to wait on.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Object> events;

  // The handler shares the log, so a late event (the reader threads outlive a test) finds it alive.
  static xpc_handler_t handler(const std::shared_ptr<EventLog>& log) {
    return [log](xpc_object_t event) {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->events.push_back(Object::retain(event));
      log->changed.notify_all();
    };
  }
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return events.size() >= count; });
  }
};

TEST(XpcWireTest, RoundTripsEveryValueType) {
  Object d = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_string(d.get(), "command", "chunk");
  xpc_dictionary_set_uint64(d.get(), "sequence", UINT64_MAX);
  xpc_dictionary_set_data(d.get(), "data", "\0\1\2", 3);
  xpc_dictionary_set_data(d.get(), "empty", "", 0);
  xpc_dictionary_set_bool(d.get(), "ok", true);
  Object inner = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_bool(inner.get(), "terminal", false);
  xpc_dictionary_set_value(d.get(), "inner", inner.get());

  auto bytes = wire::encode_packet(wire::PacketKind::Message, true, 42, d.get());
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto packet = wire::decode_packet(*bytes);
  ASSERT_TRUE(packet.ok()) << packet.error();
  EXPECT_TRUE(packet->expects_reply);
  EXPECT_EQ(packet->id, 42u);
  xpc_object_t got = packet->dictionary.get();
  EXPECT_STREQ(xpc_dictionary_get_string(got, "command"), "chunk");
  EXPECT_EQ(xpc_dictionary_get_uint64(got, "sequence"), UINT64_MAX);
  EXPECT_EQ(data_of(got), std::string("\0\1\2", 3));
  size_t length = 99;
  EXPECT_NE(xpc_dictionary_get_data(got, "empty", &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(xpc_dictionary_get_bool(got, "ok"));
  EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(got, "inner")), XPC_TYPE_DICTIONARY);
}

// A large data value is sent from where it lies and received as a view into the packet: the pieces
// make the bytes the flat encoding makes, and the view outlives the packet's own buffer handle.
TEST(XpcWireTest, LargeDataTravelsWithoutCopies) {
  const std::vector<uint8_t> chunk(61'440, 0xa5);
  Object d = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_string(d.get(), "command", "chunk");
  xpc_dictionary_set_value(d.get(), "data", create_data_taking(chunk).get());
  xpc_dictionary_set_data(d.get(), "small", "\1\2", 2);
  xpc_dictionary_set_uint64(d.get(), "sequence", 7);

  auto flat = wire::encode_packet(wire::PacketKind::Message, true, 3, d.get());
  auto pieces = wire::encode_packet_pieces(wire::PacketKind::Message, true, 3, d.get());
  ASSERT_TRUE(flat.ok() && pieces.ok());
  ASSERT_EQ(pieces->splices.size(), 1u);
  EXPECT_EQ(pieces->splices[0].value.data(), xpc_dictionary_get_data(d.get(), "data", nullptr));
  std::vector<uint8_t> joined(pieces->bytes.begin(), pieces->bytes.begin() + pieces->splices[0].at);
  joined.insert(joined.end(), pieces->splices[0].value.begin(), pieces->splices[0].value.end());
  joined.insert(joined.end(), pieces->bytes.begin() + pieces->splices[0].at, pieces->bytes.end());
  EXPECT_TRUE(joined == *flat);
  EXPECT_EQ(pieces->total, flat->size());

  auto buffer = std::make_shared<std::vector<uint8_t>>(*flat);
  auto packet = wire::decode_packet(*buffer, {}, buffer);
  ASSERT_TRUE(packet.ok()) << packet.error();
  size_t length = 0;
  const void* data = xpc_dictionary_get_data(packet->dictionary.get(), "data", &length);
  EXPECT_GE(static_cast<const uint8_t*>(data), buffer->data());
  EXPECT_LT(static_cast<const uint8_t*>(data), buffer->data() + buffer->size());
  buffer.reset();
  ASSERT_EQ(length, chunk.size());
  EXPECT_EQ(std::memcmp(data, chunk.data(), length), 0);
  EXPECT_EQ(data_of(packet->dictionary.get(), "small"), std::string("\1\2"));
}

TEST(XpcWireTest, RefusesMalformedPackets) {
  Object d = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_bool(d.get(), "a", true);
  auto good = wire::encode_packet(wire::PacketKind::Message, false, 1, d.get());
  ASSERT_TRUE(good.ok());
  const std::vector<uint8_t> base = *good;  // header(16) | count(4) | klen(4) 'a' | tag(1) | bool(1)

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"truncated by one", std::vector<uint8_t>(base.begin(), base.end() - 1)});
  auto trailing = base;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing});
  auto magic = base;
  magic[0] = 'Q';
  cases.push_back({"magic", magic});
  auto kind = base;
  kind[4] = 3;
  cases.push_back({"kind", kind});
  auto reply_expecting = base;
  reply_expecting[4] = 2;
  reply_expecting[5] = 1;
  cases.push_back({"reply expecting a reply", reply_expecting});
  auto boolean = base;
  boolean.back() = 2;
  cases.push_back({"bool of 2", boolean});
  auto tag = base;
  tag[tag.size() - 2] = 9;
  cases.push_back({"unknown tag", tag});
  auto count = base;
  count[16] = 0xff;
  count[17] = 0xff;
  count[18] = 0xff;
  count[19] = 0xff;
  cases.push_back({"count past the input", count});
  auto repeated = base;
  repeated[16] = 2;
  repeated.insert(repeated.end(), base.begin() + 20, base.end());
  cases.push_back({"repeated key", repeated});
  auto nul_key = base;
  nul_key[24] = 0;
  cases.push_back({"NUL in a key", nul_key});

  for (const auto& c : cases) {
    EXPECT_FALSE(wire::decode_packet(c.bytes).ok()) << c.name;
  }
  // Sanity: the unmutated packet decodes, so each case fails for its own reason.
  EXPECT_TRUE(wire::decode_packet(base).ok());
}

TEST(XpcWireTest, RefusesOversizedAndTooDeepMessages) {
  Object big = Object::adopt(xpc_dictionary_create_empty());
  std::vector<uint8_t> bytes(wire::MAX_PACKET_BYTES, 7);
  xpc_dictionary_set_data(big.get(), "data", bytes.data(), bytes.size());
  EXPECT_FALSE(wire::encode_packet(wire::PacketKind::Message, false, 1, big.get()).ok());

  Object root = Object::adopt(xpc_dictionary_create_empty());
  xpc_object_t current = root.get();
  for (size_t i = 0; i < wire::MAX_NESTING; ++i) {
    Object inner = Object::adopt(xpc_dictionary_create_empty());
    xpc_dictionary_set_value(current, "d", inner.get());
    current = inner.get();
  }
  EXPECT_FALSE(wire::encode_packet(wire::PacketKind::Message, false, 1, root.get()).ok());
}

TEST(XpcWireTest, PacketWithSkippedBytesLeavesOutOnlyTheValueThatCoversThem) {
  Object message = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_string(message.get(), "command", "chunk");
  xpc_dictionary_set_uint64(message.get(), "sequence", 3);
  const std::vector<uint8_t> whole = testing::packet_with_large_data(9, message.get(), "data", 10'000);
  const size_t data_starts = wire::HEADER_BYTES + 4 + 4 + 4 + 1 + 4;  // count, key length, "data", tag, length
  // Keeps the bytes outside [at, at + skipped), as the transport keeps an oversized packet's head and tail.
  auto kept = [&](size_t at, size_t skipped) {
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + at);
    bytes.insert(bytes.end(), whole.begin() + at + skipped, whole.end());
    return bytes;
  };
  struct Case {
    const char* name;
    size_t at, skipped;
    bool decodes;
  };
  const Case cases[] = {
      {"inside the data value", data_starts + 100, 5'000, true},
      {"the whole data value", data_starts, 10'000, true},
      {"from the data value into the next key", data_starts + 100, 9'910, false},
      {"from the header into the data value", 8, 1'000, false},
      {"past the data value", data_starts + 10'000 + 2, 4, false},
  };
  for (const Case& c : cases) {
    auto packet = wire::decode_packet(kept(c.at, c.skipped), {.at = c.at, .skipped = c.skipped});
    ASSERT_EQ(packet.ok(), c.decodes) << c.name;
    if (!c.decodes) continue;
    EXPECT_EQ(packet->id, 9u) << c.name;
    EXPECT_TRUE(packet->expects_reply) << c.name;
    xpc_object_t got = packet->dictionary.get();
    EXPECT_EQ(xpc_dictionary_get_value(got, "data"), nullptr) << c.name;
    EXPECT_STREQ(xpc_dictionary_get_string(got, "command"), "chunk") << c.name;
    EXPECT_EQ(xpc_dictionary_get_uint64(got, "sequence"), 3u) << c.name;
  }
}

// Both ends of a socket pair in this process: the service side answers, the client side asks.
class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    service = create_socket_connection(fds[0], true);
    client = create_socket_connection(fds[1], false);
  }

  void serve_echo() {
    xpc_connection_t c = service.get();
    xpc_connection_set_event_handler(c, [log = EventLog::handler(service_log), c](xpc_object_t event) {
      log(event);
      xpc_object_t reply = xpc_dictionary_create_reply(event);
      if (reply == nullptr) return;
      xpc_dictionary_set_string(reply, "echo", data_of(event).c_str());
      xpc_connection_send_message(c, reply);
      xpc_release(reply);
    });
    xpc_connection_resume(c);
    start_socket_reader(c);
  }

  void start_client() {
    xpc_connection_set_event_handler(client.get(), EventLog::handler(client_log));
    xpc_connection_resume(client.get());
    start_socket_reader(client.get());
  }

  void TearDown() override {
    xpc_connection_cancel(client.get());
    xpc_connection_cancel(service.get());
  }

  Object service, client;
  std::shared_ptr<EventLog> service_log = std::make_shared<EventLog>();
  std::shared_ptr<EventLog> client_log = std::make_shared<EventLog>();
};

TEST_F(SocketPairTest, RepliesReachTheSenderAndMessagesArriveInOrder) {
  serve_echo();
  start_client();
  for (int i = 0; i < 3; ++i) {
    Object m = dictionary_with_data("no reply " + std::to_string(i));
    xpc_connection_send_message(client.get(), m.get());
  }
  Object ask = dictionary_with_data("hello");
  Object reply = Object::adopt(xpc_connection_send_message_with_reply_sync(client.get(), ask.get()));
  ASSERT_EQ(xpc_get_type(reply.get()), XPC_TYPE_DICTIONARY);
  EXPECT_STREQ(xpc_dictionary_get_string(reply.get(), "echo"), "hello");

  ASSERT_TRUE(service_log->wait_for(4));
  std::lock_guard<std::mutex> lock(service_log->mutex);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(data_of(service_log->events[i].get()), "no reply " + std::to_string(i));
  // A message sent without expecting a reply cannot be answered.
  EXPECT_EQ(xpc_dictionary_create_reply(service_log->events[0].get()), nullptr);
}

TEST_F(SocketPairTest, OversizedMessageArrivesWithoutItsLargeValueAndCanBeAnswered) {
  Object message = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_string(message.get(), "command", "chunk");
  int fd = -1;
  {
    // A bare socket as the client, for packets a connection's encoder would refuse.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Object service_side = create_socket_connection(fds[0], true);
    xpc_connection_set_event_handler(service_side.get(), EventLog::handler(service_log));
    xpc_connection_resume(service_side.get());
    start_socket_reader(service_side.get());
    fd = fds[1];
    service = service_side;
  }
  int buffer = 4 << 20;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  for (size_t size : {wire::MAX_PACKET_BYTES, size_t{3} << 20}) {
    const std::vector<uint8_t> packet = testing::packet_with_large_data(5, message.get(), "data", size);
    ASSERT_EQ(::send(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size())) << size;
  }
  ASSERT_TRUE(service_log->wait_for(2));
  std::lock_guard<std::mutex> lock(service_log->mutex);
  for (const Object& event : service_log->events) {
    ASSERT_EQ(xpc_get_type(event.get()), XPC_TYPE_DICTIONARY);
    EXPECT_STREQ(xpc_dictionary_get_string(event.get(), "command"), "chunk");
    EXPECT_EQ(xpc_dictionary_get_value(event.get(), "data"), nullptr);
    EXPECT_TRUE(Object::adopt(xpc_dictionary_create_reply(event.get())));
  }
  ::close(fd);
}

TEST_F(SocketPairTest, PeerThatGoesAwayBecomesAnErrorEvent) {
  serve_echo();
  start_client();
  xpc_connection_cancel(client.get());
  ASSERT_TRUE(service_log->wait_for(1));
  std::lock_guard<std::mutex> lock(service_log->mutex);
  EXPECT_EQ(service_log->events.back().get(), XPC_ERROR_CONNECTION_INVALID);
}

TEST_F(SocketPairTest, PendingReplyEndsWhenTheServiceGoesAway) {
  // The service never answers and then cancels: the waiting client is told the connection was interrupted.
  xpc_connection_set_event_handler(service.get(), [c = service.get()](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_DICTIONARY) xpc_connection_cancel(c);
  });
  xpc_connection_resume(service.get());
  start_socket_reader(service.get());
  start_client();
  Object ask = dictionary_with_data("anyone?");
  Object reply = Object::adopt(xpc_connection_send_message_with_reply_sync(client.get(), ask.get()));
  EXPECT_EQ(reply.get(), XPC_ERROR_CONNECTION_INTERRUPTED);
}

// A service that answers and ends while more of the client's messages wait unread makes the kernel
// report a reset ahead of the answer it sent: the answer is still delivered, and only the messages it
// never answered end as interrupted.
TEST(SocketResetTest, AnswersSentBeforeAResetStillArrive) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Object client = create_socket_connection(fds[1], false);
  xpc_connection_set_event_handler(client.get(), [](xpc_object_t) {});
  xpc_connection_resume(client.get());
  Object ask = dictionary_with_data("first");
  const uint64_t answered = send_message_expecting_reply(client.get(), ask.get());
  const uint64_t unanswered = send_message_expecting_reply(client.get(), ask.get());
  ASSERT_NE(answered, 0u);
  ASSERT_NE(unanswered, 0u);

  std::vector<uint8_t> buffer(wire::MAX_PACKET_BYTES);
  const ssize_t n = ::recv(fds[0], buffer.data(), buffer.size(), 0);
  ASSERT_GT(n, 0);
  Result<wire::Packet> first = wire::decode_packet(std::span(buffer.data(), static_cast<size_t>(n)));
  ASSERT_TRUE(first.ok()) << first.error();
  Object answer = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_string(answer.get(), "echo", "first");
  Result<std::vector<uint8_t>> packet = wire::encode_packet(wire::PacketKind::Reply, false, first->id, answer.get());
  ASSERT_TRUE(packet.ok()) << packet.error();
  ASSERT_EQ(::send(fds[0], packet->data(), packet->size(), 0), static_cast<ssize_t>(packet->size()));
  ::close(fds[0]);  // the second message unread

  start_socket_reader(client.get());
  Object reply = Object::adopt(wait_for_reply(client.get(), answered));
  ASSERT_EQ(xpc_get_type(reply.get()), XPC_TYPE_DICTIONARY);
  EXPECT_STREQ(xpc_dictionary_get_string(reply.get(), "echo"), "first");
  EXPECT_EQ(Object::adopt(wait_for_reply(client.get(), unanswered)).get(), XPC_ERROR_CONNECTION_INTERRUPTED);
  xpc_connection_cancel(client.get());
}

TEST_F(SocketPairTest, PeerMissingTheRequirementOnlySeesAnErrorEvent) {
  // This test program carries no signature, so it satisfies no requirement.
  EXPECT_EQ(xpc_connection_set_peer_code_signing_requirement(service.get(), "not a requirement"), EINVAL);
  EXPECT_EQ(xpc_connection_set_peer_code_signing_requirement(client.get(), "anchor apple generic"), EINVAL);
  ASSERT_EQ(xpc_connection_set_peer_code_signing_requirement(service.get(), "anchor apple generic"), 0);
  start_client();
  Object m = dictionary_with_data("let me in");
  xpc_connection_send_message(client.get(), m.get());
  serve_echo();
  ASSERT_TRUE(service_log->wait_for(1));
  Object reply = Object::adopt(xpc_connection_send_message_with_reply_sync(client.get(), m.get()));
  EXPECT_EQ(xpc_get_type(reply.get()), XPC_TYPE_ERROR);
  std::lock_guard<std::mutex> lock(service_log->mutex);
  ASSERT_EQ(service_log->events.size(), 1u);
  EXPECT_EQ(service_log->events[0].get(), XPC_ERROR_CONNECTION_INVALID);
}

TEST_F(SocketPairTest, ConnectionRefusedBeforeResumeIsFreedOnceReleased) {
  // A service refuses a peer by cancelling the connection before resuming it; its reader still runs and
  // ends at once. Nothing may keep the refused connection (and its socket) alive after that.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  xpc_connection_set_event_handler(service.get(), [alive = std::move(alive)](xpc_object_t) {});
  xpc_connection_cancel(service.get());
  start_socket_reader(service.get());
  service = Object();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watch.expired());
}

#ifndef PELLORA_SANITIZED
// Runs in a child: starts a client connection's reader where no thread stack fits any more; ends with 0
// when the connection ended as if its peer had gone.
[[noreturn]] void end_connection_without_a_reader_thread() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) ::_exit(2);
  Object client = create_socket_connection(fds[0], false);
  static std::atomic<xpc_object_t> last{nullptr};
  xpc_connection_set_event_handler(client.get(), [](xpc_object_t event) { last = event; });
  xpc_connection_resume(client.get());
  // Room for small allocations, none for a reader thread's stack.
  unsigned long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + CONNECTION_THREAD_STACK_BYTES / 4;
  const rlimit limit{.rlim_cur = cap, .rlim_max = cap};
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
  start_socket_reader(client.get());
  ::_exit(last.load() == XPC_ERROR_CONNECTION_INTERRUPTED ? 0 : 1);
}
#endif

TEST(SocketSenderTest, OnlyTheConnectingProcessIsHeard) {
  // The peer was checked as the process that connected; a child holding a copy of its socket is not
  // that peer, and its first packet ends the connection before anything it sent is delivered.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Object service = create_socket_connection(fds[0], true);
  auto log = std::make_shared<EventLog>();
  xpc_connection_set_event_handler(service.get(), EventLog::handler(log));
  xpc_connection_resume(service.get());
  start_socket_reader(service.get());

  auto packet_with = [](const std::string& text) {
    Object d = dictionary_with_data(text);
    auto bytes = wire::encode_packet(wire::PacketKind::Message, false, 1, d.get());
    EXPECT_TRUE(bytes.ok());
    return *bytes;
  };
  const std::vector<uint8_t> from_parent = packet_with("from the peer");
  const std::vector<uint8_t> from_child = packet_with("from its child");
  ASSERT_EQ(::send(fds[1], from_parent.data(), from_parent.size(), 0), static_cast<ssize_t>(from_parent.size()));
  ASSERT_TRUE(log->wait_for(1));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ssize_t sent = ::send(fds[1], from_child.data(), from_child.size(), 0);
    ::_exit(sent == static_cast<ssize_t>(from_child.size()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(log->wait_for(2));
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    ASSERT_EQ(log->events.size(), 2u);
    EXPECT_EQ(data_of(log->events[0].get()), "from the peer");
    EXPECT_EQ(log->events[1].get(), XPC_ERROR_CONNECTION_INVALID);
  }
  xpc_connection_cancel(service.get());
  ::close(fds[1]);
}

TEST(SocketReaderTest, ConnectionWithoutAReaderThreadEndsInsteadOfTheProcess) {
#ifdef PELLORA_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes cannot live under an address-space cap";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_connection_without_a_reader_thread(), ::testing::ExitedWithCode(0), "");
#endif
}

// count resumed connections to the service whose events are ignored; fewer when one could not be made.
std::vector<Object> resumed_connections(ServiceProcess& service, int count) {
  std::vector<Object> connections;
  for (int i = 0; i < count; ++i) {
    auto c = service.connect();
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok()) break;
    xpc_connection_set_event_handler(c->get(), [](xpc_object_t) {});
    xpc_connection_resume(c->get());
    connections.push_back(std::move(*c));
  }
  return connections;
}

TEST(ServiceProcessTest, LaunchesTheServiceAndServesSeveralConnections) {
  auto service = ServiceProcess::launch(PELLORA_XPC_ECHO_SERVICE);
  ASSERT_TRUE(service.ok()) << service.error();
  const std::vector<Object> connections = resumed_connections(**service, 2);
  ASSERT_EQ(connections.size(), 2u);
  for (size_t i = 0; i < connections.size(); ++i) {
    Object ask = dictionary_with_data("ping " + std::to_string(i));
    Object reply = Object::adopt(xpc_connection_send_message_with_reply_sync(connections[i].get(), ask.get()));
    ASSERT_EQ(xpc_get_type(reply.get()), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(data_of(reply.get()), "ping " + std::to_string(i));
    EXPECT_EQ(xpc_dictionary_get_uint64(reply.get(), "pid"), static_cast<uint64_t>((*service)->pid()));
  }
  Object bye = Object::adopt(xpc_dictionary_create_empty());
  xpc_dictionary_set_uint64(bye.get(), "exit", 9);
  xpc_connection_send_message(connections[0].get(), bye.get());
  auto status = (*service)->wait_for_exit(5s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 9);
  // The service is gone: a waiting request on the other connection is told so.
  Object ask = dictionary_with_data("late");
  EXPECT_EQ(xpc_get_type(xpc_connection_send_message_with_reply_sync(connections[1].get(), ask.get())), XPC_TYPE_ERROR);
}

TEST(ServiceProcessTest, AConnectionWhoseHandlerIsSlowHoldsUpNoOther) {
  auto service = ServiceProcess::launch(PELLORA_XPC_ECHO_SERVICE, {"slow-first"});
  ASSERT_TRUE(service.ok()) << service.error();
  const std::vector<Object> connections = resumed_connections(**service, 2);
  ASSERT_EQ(connections.size(), 2u);
  // Whichever handler runs first waits until the other connection has been answered: both are asked
  // at once, and one answer comes while that handler still waits.
  std::vector<Object> replies(2);
  std::thread first([&] {
    Object ask = dictionary_with_data("0");
    replies[0] = Object::adopt(xpc_connection_send_message_with_reply_sync(connections[0].get(), ask.get()));
  });
  Object ask = dictionary_with_data("1");
  replies[1] = Object::adopt(xpc_connection_send_message_with_reply_sync(connections[1].get(), ask.get()));
  first.join();
  int answered_while_waiting = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(xpc_get_type(replies[i].get()), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(data_of(replies[i].get()), std::to_string(i));
    answered_while_waiting += xpc_dictionary_get_bool(replies[i].get(), "first_waiting") ? 1 : 0;
  }
  EXPECT_EQ(answered_while_waiting, 1);
}

// The bit of a signal in a /proc/PID/status mask line ("SigBlk:", "SigIgn:").
bool status_mask_has(pid_t pid, const std::string& field, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return (std::stoull(line.substr(field.size()), nullptr, 16) >> (signal_number - 1)) & 1;
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return false;
}

TEST(ServiceProcessTest, ServiceStartsWithNoSignalBlockedOrIgnored) {
  // A launching thread that blocks or ignores the alarm must not pass that on: the workers' wall-clock
  // ceiling is the alarm's default action.
  sigset_t alarm_only, before;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm_only, &before), 0);
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGALRM, &ignore, &previous), 0);
  auto service = ServiceProcess::launch(PELLORA_XPC_ECHO_SERVICE);
  ::sigaction(SIGALRM, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(service.ok()) << service.error();

  // One round trip: the program runs by now, past its exec.
  auto c = (*service)->connect();
  ASSERT_TRUE(c.ok()) << c.error();
  xpc_connection_set_event_handler(c->get(), [](xpc_object_t) {});
  xpc_connection_resume(c->get());
  Object ask = dictionary_with_data("ping");
  Object reply = Object::adopt(xpc_connection_send_message_with_reply_sync(c->get(), ask.get()));
  ASSERT_EQ(xpc_get_type(reply.get()), XPC_TYPE_DICTIONARY);
  // The C library blocks every signal of the thread that starts another for the length of the clone,
  // and the service's main thread may still be inside the start of the connection's thread that answered:
  // a block passed on by the launch stays, that one is gone a moment later.
  bool blocked = true;
  for (int look = 0; look < 100 && blocked; ++look) {
    blocked = status_mask_has((*service)->pid(), "SigBlk:", SIGALRM);
    if (blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(blocked);
  EXPECT_FALSE(status_mask_has((*service)->pid(), "SigIgn:", SIGALRM));
  xpc_connection_cancel(c->get());
}

TEST(ServiceProcessTest, ServiceInheritsNoDescriptorOfTheClientBeyondItsSocket) {
  // A descriptor the client left inheritable (no close-on-exec), as a caller's pipe or file often is.
  // Placed above the low numbers, which the launch itself reuses.
  const int probe = ::memfd_create("pellora-inheritable-probe", 0);
  ASSERT_GE(probe, 0);
  const int leaked = ::fcntl(probe, F_DUPFD, 100);
  ::close(probe);
  ASSERT_GE(leaked, 100);
  auto service = ServiceProcess::launch(PELLORA_XPC_ECHO_SERVICE);
  ::close(leaked);
  ASSERT_TRUE(service.ok()) << service.error();
  auto c = (*service)->connect();
  ASSERT_TRUE(c.ok()) << c.error();
  xpc_connection_set_event_handler(c->get(), [](xpc_object_t) {});
  xpc_connection_resume(c->get());
  Object ask = dictionary_with_data("ping");
  Object reply = Object::adopt(xpc_connection_send_message_with_reply_sync(c->get(), ask.get()));
  ASSERT_EQ(xpc_get_type(reply.get()), XPC_TYPE_DICTIONARY);

  const std::filesystem::path fds = "/proc/" + std::to_string((*service)->pid()) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    EXPECT_EQ(target.find("pellora-inheritable-probe"), std::string::npos) << entry.path();
  }
  xpc_connection_cancel(c->get());
}

TEST(ServiceProcessTest, ProgramWithoutListeningSocketEndsWithConfigurationError) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::execl(PELLORA_XPC_ECHO_SERVICE, PELLORA_XPC_ECHO_SERVICE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 78);
}

}  // namespace
}  // namespace pellora::platform::xpc
