#include "core/worker_service/worker_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "base/input_file.h"
#include "core/worker_service/session.h"
#include "core/worker_service/session_client.h"
#include "platform/xpc/socket_transport.h"

namespace pellora::worker_service {
namespace {

using platform::xpc::ServiceProcess;

// A worker whose session failed has usually ended already, or is about to; one that still runs after
// this long was not ending (it refused the connection, say) and is stopped.
constexpr std::chrono::seconds ENDING_GRACE{2};
// A worker ends as soon as its last reply is pulled.
constexpr std::chrono::seconds ENDING_AFTER_ANSWER{10};

// The launcher's child ends so when the program cannot be executed after all (not a program of this
// machine, a missing interpreter or library).
constexpr int EXIT_NOT_EXECUTED = 127;

// The session's failure, with how the worker ended when it did.
Error explain(ServiceProcess& worker, const std::string& program, const std::string& failure) {
  const std::optional<int> status = worker.wait_for_exit(ENDING_GRACE);
  if (!status) {
    return make_error("the session with the worker " + program + " failed (the worker still ran and was stopped): " +
                      failure);
  }
  // A worker that ended with status 0 ended its session as the protocol says it may (it refused the
  // request, say): the session's own account is the whole story.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return make_error(failure);
  const bool not_executed = WIFEXITED(*status) && WEXITSTATUS(*status) == EXIT_NOT_EXECUTED;
  return make_error("the worker " + program + " ended with " + describe_process_end(*status) +
                    (not_executed ? ", as a program that cannot be executed does," : "") + " before answering (" +
                    failure + ")");
}

}  // namespace

Status check_worker_program(const std::string& program) {
  Status file = check_regular_input_file(program);
  if (!file.ok()) return make_error("cannot start the worker: " + file.error());
  if (::access(program.c_str(), X_OK) != 0) {
    return make_error("cannot start the worker: " + program + " is not executable");
  }
  return Status::success();
}

std::string describe_process_end(int wait_status) {
  if (WIFEXITED(wait_status)) return "status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(wait_status);
}

Result<std::vector<uint8_t>> run_worker_program(const std::string& program, std::span<const uint8_t> request,
                                                uint64_t max_response_bytes) {
  return run_worker_program(
      program,
      [request](const RequestChunkSender& send) { return send_in_chunks(request, send); },
      max_response_bytes);
}

Result<std::vector<uint8_t>> run_worker_program(const std::string& program, const RequestWriter& write,
                                                uint64_t max_response_bytes) {
  PELLORA_RETURN_IF_ERROR(check_worker_program(program));
  auto worker = ServiceProcess::launch(program);
  if (!worker.ok()) return make_error("cannot start the worker " + program + ": " + worker.error());
  auto connection = (*worker)->connect();
  if (!connection.ok()) return explain(**worker, program, "cannot connect: " + connection.error());
  // Replies are read by the sends that wait for them; events (the worker going away) need no action.
  xpc_connection_set_event_handler(connection->get(), [](xpc_object_t) {});
  xpc_connection_resume(connection->get());

  auto session = StreamingSession::begin(connection->get());
  if (!session.ok()) return explain(**worker, program, session.error());
  std::optional<Error> send_failure;
  const Status written = write([&](std::vector<uint8_t>& chunk) -> Status {
    Status sent = session->send_chunk(chunk);
    if (!sent.ok()) send_failure = sent.error_value();
    return sent;
  });
  if (send_failure) return explain(**worker, program, send_failure->message);
  if (!written.ok()) {
    // The worker ends its session on "abort" and exits; whatever it says, the writer's failure is the story.
    session->abort();
    (void)(*worker)->wait_for_exit(ENDING_GRACE);
    return written.error_value();
  }
  auto response = session->finish(max_response_bytes);
  if (!response.ok()) return explain(**worker, program, response.error());
  const std::optional<int> status = (*worker)->wait_for_exit(ENDING_AFTER_ANSWER);
  if (!status) {
    return make_error("the worker " + program + " answered but did not end within " +
                      std::to_string(ENDING_AFTER_ANSWER.count()) + " s");
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return make_error("the worker " + program + " answered but ended with " + describe_process_end(*status));
  }
  return response;
}

}  // namespace pellora::worker_service
