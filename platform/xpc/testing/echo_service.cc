// A service program for the transport's tests: answers every message that expects a reply with a
// reply holding the same "data" and the process id under "pid"; a message with "exit" set ends the
// process with that status after a barrier.
//
//   pellora-xpc-echo-service [slow-first]
//
// slow-first: the first new-connection handler to run waits (up to 10 s) until a message of another
// connection has been answered; replies then also say under "first_waiting" whether that handler was
// still waiting.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/xpc/socket_transport.h"
#include "platform/xpc/xpc.h"

namespace {

bool slow_first = false;
std::atomic<int> connections{0};
std::atomic<bool> first_waiting{false};
std::atomic<bool> other_answered{false};

void on_connection(xpc_connection_t connection) {
  if (slow_first && connections.fetch_add(1) == 0) {
    first_waiting = true;
    for (int i = 0; i < 1000 && !other_answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first_waiting = false;
  }
  xpc_retain(connection);
  xpc_connection_set_event_handler(connection, [connection](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) return;
    if (xpc_dictionary_get_value(event, "exit") != nullptr) {
      const int status = static_cast<int>(xpc_dictionary_get_uint64(event, "exit"));
      xpc_connection_send_barrier(connection, [status] { ::_exit(status); });
      return;
    }
    xpc_object_t reply = xpc_dictionary_create_reply(event);
    if (reply == nullptr) return;
    size_t length = 0;
    const void* data = xpc_dictionary_get_data(event, "data", &length);
    if (data != nullptr) xpc_dictionary_set_data(reply, "data", data, length);
    xpc_dictionary_set_uint64(reply, "pid", static_cast<uint64_t>(::getpid()));
    if (slow_first) xpc_dictionary_set_bool(reply, "first_waiting", first_waiting);
    xpc_connection_send_message(connection, reply);
    other_answered = true;
    xpc_release(reply);
  });
  xpc_connection_resume(connection);
}

}  // namespace

int main(int argc, char** argv) {
  slow_first = argc > 1 && std::strcmp(argv[1], "slow-first") == 0;
  xpc_main(on_connection);
}
