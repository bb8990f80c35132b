// An in-process connection for tests: the test plays the peer. It delivers events to the connection's
// handler (in order, on the calling thread, which acts as the connection's serial queue) and reads back
// what the code under test sent: messages, replies, barriers, and whether it cancelled or resumed.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/xpc/xpc.h"

namespace pellora::platform::xpc {

struct TestSend {
  enum class Kind { Message, Reply, Barrier };
  Kind kind;
  Object object;  // null for a barrier
};

// A new connection with no handler, not resumed; the caller owns one reference.
Object create_test_connection();

// Delivers one event as the peer would. A dictionary arrives as a received message, copied, that can be
// answered with xpc_dictionary_create_reply only when expects_reply is true. Before the connection is
// resumed the event waits; after it is cancelled the event is dropped. Returns once the queue is empty:
// the handler, and any barrier it sent, have run.
void deliver_test_event(xpc_connection_t connection, xpc_object_t event, bool expects_reply = true);

// What the code under test sent, in order (barriers in the place where they were sent).
std::vector<TestSend> test_connection_sends(xpc_connection_t connection);
bool test_connection_cancelled(xpc_connection_t connection);
bool test_connection_resumed(xpc_connection_t connection);

}  // namespace pellora::platform::xpc
