// A service program for the transport's tests: answers every message that expects a reply with a
// reply holding the same "data" and the process id under "pid"; a message with "exit" set ends the
// process with that status after a barrier.
#include <unistd.h>

#include <cstdlib>

#include "platform/xpc/socket_transport.h"
#include "platform/xpc/xpc.h"

namespace {

void on_connection(xpc_connection_t connection) {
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
    xpc_connection_send_message(connection, reply);
    xpc_release(reply);
  });
  xpc_connection_resume(connection);
}

}  // namespace

int main() { xpc_main(on_connection); }
