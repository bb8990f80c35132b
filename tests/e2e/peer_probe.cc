// A client for the end-to-end tests whose signature the tests vary: it starts the worker, connects,
// sends "begin" and prints what came back, one line each:
//
//   reply ok=<0|1> busy=<0|1> terminal=<0|1>    or    error
//   worker exit <status> | worker signal <number> | worker running
//
// After a successful "begin" it sends "abort" so that the worker ends at once.
//
//   pellora-e2e-peer WORKER
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/xpc/socket_transport.h"
#include "core/worker_service/session_client.h"

extern "C" __attribute__((used)) const char PELLORA_E2E_ALTERABLE[] = "pellora-e2e alterable bytes";

int main(int argc, char** argv) {
  using namespace pellora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: pellora-e2e-peer WORKER\n");
    return 2;
  }
  auto worker = platform::xpc::ServiceProcess::launch(argv[1]);
  if (!worker.ok()) return 1;
  auto connection = (*worker)->connect();
  if (!connection.ok()) return 1;
  xpc_connection_set_event_handler(connection->get(), [](xpc_object_t) {});
  xpc_connection_resume(connection->get());

  auto begun = worker_service::send_session_message(connection->get(),
                                           worker_service::make_session_message("begin", std::nullopt).get());
  if (!begun.ok()) {
    std::printf("error\n");
  } else {
    std::printf("reply ok=%d busy=%d terminal=%d\n", begun->ok, begun->busy, begun->terminal);
    if (begun->ok && begun->service_nonce && begun->service_nonce->size() == 16) {
      worker_service::SessionNonce nonce;
      std::copy(begun->service_nonce->begin(), begun->service_nonce->end(), nonce.begin());
      (void)worker_service::send_session_message(connection->get(), worker_service::make_session_message("abort", nonce).get());
    }
  }
  // A refused peer does not end the worker; a finished session does, at once.
  const std::optional<int> status = (*worker)->wait_for_exit(std::chrono::milliseconds(begun.ok() ? 5000 : 300));
  if (!status) {
    std::printf("worker running\n");
  } else if (WIFEXITED(*status)) {
    std::printf("worker exit %d\n", WEXITSTATUS(*status));
  } else {
    std::printf("worker signal %d\n", WTERMSIG(*status));
  }
  return 0;
}
