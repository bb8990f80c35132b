/*
 * Tests for the XPC layer. The dictionary tests check that values read back only as their own
 * type, and that a value set into a dictionary outlives it. The connection tests build a test
 * connection and inject events with deliver_test_event. They then read back what the handler saw,
 * what the connection sent (test_connection_sends) and whether it was cancelled. Each test checks
 * its results right after delivering, so it relies on the handler having run by the time delivery
 * returns.
 */
#include "platform/xpc/xpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/xpc/test_connection.h"

namespace pellora::platform::xpc {
namespace {

std::string type_name(xpc_object_t object) {
  const char* name = xpc_type_get_name(xpc_get_type(object));
  // Building a std::string from a null pointer is undefined, so a null type's missing name becomes
  // "(null)" instead.
  return name == nullptr ? "(null)" : name;
}

TEST(XpcDictionary, ValuesReadBackOnlyAsTheirOwnType) {
  Object d = Object::adopt(xpc_dictionary_create_empty());
  const uint8_t bytes[] = {1, 2, 3};
  xpc_dictionary_set_string(d.get(), "s", "text");
  xpc_dictionary_set_uint64(d.get(), "n", UINT64_MAX);
  xpc_dictionary_set_data(d.get(), "d", bytes, sizeof bytes);
  // Null bytes with length 0 still store a data value under "empty", which is why the count is
  // five and not four.
  xpc_dictionary_set_data(d.get(), "empty", nullptr, 0);
  xpc_dictionary_set_bool(d.get(), "b", true);
  EXPECT_EQ(xpc_dictionary_get_count(d.get()), 5u);

  EXPECT_STREQ(xpc_dictionary_get_string(d.get(), "s"), "text");
  EXPECT_EQ(xpc_dictionary_get_uint64(d.get(), "n"), UINT64_MAX);
  // Starting at 99 shows that the getter writes the length: it becomes 3 here.
  size_t length = 99;
  const void* data = xpc_dictionary_get_data(d.get(), "d", &length);
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
  EXPECT_TRUE(xpc_dictionary_get_bool(d.get(), "b"));

  // Present but empty data is not absent data.
  EXPECT_NE(xpc_dictionary_get_data(d.get(), "empty", &length), nullptr);
  EXPECT_EQ(length, 0u);

  // A value of another type, or no value, reads as the getter's nothing.
  EXPECT_EQ(xpc_dictionary_get_uint64(d.get(), "s"), 0u);
  EXPECT_EQ(xpc_dictionary_get_string(d.get(), "n"), nullptr);
  EXPECT_EQ(xpc_dictionary_get_data(d.get(), "b", &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(xpc_dictionary_get_bool(d.get(), "d"));
  EXPECT_EQ(xpc_dictionary_get_value(d.get(), "missing"), nullptr);

  EXPECT_EQ(type_name(d.get()), "dictionary");
  EXPECT_EQ(type_name(xpc_dictionary_get_value(d.get(), "s")), "string");
  EXPECT_EQ(type_name(xpc_dictionary_get_value(d.get(), "n")), "uint64");
  EXPECT_EQ(type_name(xpc_dictionary_get_value(d.get(), "d")), "data");
  EXPECT_EQ(type_name(xpc_dictionary_get_value(d.get(), "b")), "bool");
  EXPECT_EQ(type_name(XPC_ERROR_CONNECTION_INVALID), "error");
  EXPECT_EQ(xpc_get_type(nullptr), nullptr);

  xpc_dictionary_set_value(d.get(), "s", nullptr);
  EXPECT_EQ(xpc_dictionary_get_value(d.get(), "s"), nullptr);
}

TEST(XpcDictionary, SharedValueOutlivesTheDictionary) {
  Object value = Object::adopt(xpc_string_create("kept"));
  {
    Object d = Object::adopt(xpc_dictionary_create_empty());
    // The dictionary takes its own reference, so when d goes at the closing brace, value's one
    // remaining reference keeps the string alive.
    xpc_dictionary_set_value(d.get(), "k", value.get());
  }
  EXPECT_STREQ(xpc_string_get_string_ptr(value.get()), "kept");
}

// Records dictionaries by their "command" text and errors as "invalid" or "other error". The
// handler captures this, so a Recorder must stay in place while its connection can deliver.
struct Recorder {
  Object connection = create_test_connection();
  std::vector<std::string> seen;

  void install() {
    xpc_connection_set_event_handler(connection.get(), [this](xpc_object_t event) {
      if (xpc_get_type(event) == XPC_TYPE_DICTIONARY) {
        // Every dictionary comes from deliver, which always sets "command", so this getter finds a
        // string.
        seen.push_back(xpc_dictionary_get_string(event, "command"));
      } else {
        seen.push_back(event == XPC_ERROR_CONNECTION_INVALID ? "invalid" : "other error");
      }
    });
  }
  void deliver(const char* command, bool expects_reply = true) {
    Object m = Object::adopt(xpc_dictionary_create_empty());
    xpc_dictionary_set_string(m.get(), "command", command);
    // expects_reply defaults to true, so a handler calling xpc_dictionary_create_reply would get a
    // reply dictionary.
    deliver_test_event(connection.get(), m.get(), expects_reply);
  }
};

TEST(XpcConnection, HoldsEventsUntilResumedThenDeliversInOrder) {
  Recorder r;
  r.install();
  r.deliver("one");
  r.deliver("two");
  EXPECT_TRUE(r.seen.empty());
  xpc_connection_resume(r.connection.get());
  r.deliver("three");
  // Events held before the resume come out in arrival order, ahead of the one delivered after it.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(XpcConnection, CancelEndsWithInvalidAndDropsLaterTraffic) {
  Recorder r;
  r.install();
  xpc_connection_resume(r.connection.get());
  r.deliver("one");
  xpc_connection_cancel(r.connection.get());
  // The second cancel changes nothing: seen gets a single "invalid".
  xpc_connection_cancel(r.connection.get());
  r.deliver("two");
  Object m = Object::adopt(xpc_dictionary_create_empty());
  // Sending on the cancelled connection does nothing, so the send list checked below stays empty.
  xpc_connection_send_message(r.connection.get(), m.get());
  EXPECT_EQ(r.seen, (std::vector<std::string>{"one", "invalid"}));
  EXPECT_TRUE(test_connection_cancelled(r.connection.get()));
  EXPECT_TRUE(test_connection_sends(r.connection.get()).empty());
}

TEST(XpcConnection, CancelBeforeResumeDeliversNothing) {
  Recorder r;
  r.install();
  r.deliver("one");
  xpc_connection_cancel(r.connection.get());
  // Cancel came before any resume, so not even the final invalid event reaches the handler.
  xpc_connection_resume(r.connection.get());
  EXPECT_TRUE(r.seen.empty());
}

TEST(XpcConnection, RepliesOnlyToMessagesThatExpectOne) {
  Object connection = create_test_connection();
  std::vector<bool> reply_possible;
  xpc_connection_set_event_handler(connection.get(), [&](xpc_object_t event) {
    // When the event was sent without expecting a reply, this is null and the handler records
    // false and stops.
    Object reply = Object::adopt(xpc_dictionary_create_reply(event));
    reply_possible.push_back(static_cast<bool>(reply));
    if (!reply) return;
    // The peer takes the first reply sent; a second is not delivered.
    xpc_dictionary_set_bool(reply.get(), "ok", true);
    xpc_connection_send_message(connection.get(), reply.get());
    // Changes after the send do not travel.
    xpc_dictionary_set_bool(reply.get(), "ok", false);
    // This second send is not delivered, and the set to false came after the first send, so the
    // one send seen below still reads "ok" as true.
    xpc_connection_send_message(connection.get(), reply.get());
  });
  xpc_connection_resume(connection.get());
  Object m = Object::adopt(xpc_dictionary_create_empty());
  deliver_test_event(connection.get(), m.get(), /*expects_reply=*/false);
  // The same dictionary m goes in twice, first without and then with a reply expected, so
  // reply_possible ends as {false, true}.
  deliver_test_event(connection.get(), m.get(), /*expects_reply=*/true);
  // The peer's own dictionary is not a received message: it cannot be answered.
  EXPECT_EQ(xpc_dictionary_create_reply(m.get()), nullptr);

  EXPECT_EQ(reply_possible, (std::vector<bool>{false, true}));
  std::vector<TestSend> sends = test_connection_sends(connection.get());
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].kind, TestSend::Kind::Reply);
  EXPECT_TRUE(xpc_dictionary_get_bool(sends[0].object.get(), "ok"));
}

TEST(XpcConnection, BarrierRunsAfterTheRunningHandlerAndEarlierSends) {
  Object connection = create_test_connection();
  std::vector<std::string> order;
  xpc_connection_set_event_handler(connection.get(), [&](xpc_object_t event) {
    Object reply = Object::adopt(xpc_dictionary_create_reply(event));
    xpc_connection_send_message(connection.get(), reply.get());
    // The action counts the sends when it runs. The reply and the barrier itself make 2, and it
    // runs only after "handler returns" was pushed.
    xpc_connection_send_barrier(connection.get(), [&] {
      order.push_back("barrier after " + std::to_string(test_connection_sends(connection.get()).size()));
    });
    order.push_back("handler returns");
  });
  xpc_connection_resume(connection.get());
  Object m = Object::adopt(xpc_dictionary_create_empty());
  deliver_test_event(connection.get(), m.get());
  EXPECT_EQ(order, (std::vector<std::string>{"handler returns", "barrier after 2"}));
  std::vector<TestSend> sends = test_connection_sends(connection.get());
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].kind, TestSend::Kind::Reply);
  EXPECT_EQ(sends[1].kind, TestSend::Kind::Barrier);
}

}  // namespace
}  // namespace pellora::platform::xpc
