#include "core/worker_service/peer_acceptance.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "core/worker_service/process_exit.h"
#include "core/worker_service/session.h"
#include "native/signing_authority/requirement_texts.h"
#include "native/signing_authority/signing_authority.h"

namespace pellora::worker_service {

namespace {

PeerRequirementSetter find_setter_by_name() {
  return reinterpret_cast<PeerRequirementSetter>(dlsym(RTLD_DEFAULT, PEER_REQUIREMENT_SETTER_NAME));
}

bool is_connection(xpc_object_t object) {
  if (object == nullptr) return false;
  const char* name = xpc_type_get_name(xpc_get_type(object));
  return name != nullptr && std::strcmp(name, "connection") == 0;
}

Acceptance refuse(xpc_connection_t connection, std::optional<std::string_view> text) {
  xpc_connection_cancel(connection);
  return Acceptance{AcceptanceOutcome::Refused, text};
}

// The worker's params, written once before any connection exists.
std::atomic<const WorkerServiceParams*> accepted_worker_params{nullptr};

}  // namespace

AcceptanceEnvironment default_acceptance_environment() {
  return AcceptanceEnvironment{
      .process_trust = &pellora_current_process_is_trusted_distribution,
      .find_requirement_setter = &find_setter_by_name,
      .service_nonce = &SERVICE_NONCE,
      .session_claimed = &SESSION_CLAIMED,
  };
}

Acceptance accept_peer_connection_with(xpc_object_t object, const WorkerServiceParams& params,
                                       const AcceptanceEnvironment& environment) {
  if (!is_connection(object)) return Acceptance{AcceptanceOutcome::Ignored, std::nullopt};
  xpc_connection_t connection = object;

  // Checked for every connection: the program file could have been replaced since the last one.
  switch (environment.process_trust()) {
    case 1: break;
    case 0: return refuse(connection, REFUSAL_NOT_DISTRIBUTION_BUILD);
    default: return refuse(connection, REFUSAL_SIGNING_AUTHORITY_UNKNOWN);
  }

  const std::string requirement = signing_authority::format_peer_code_signing_requirement();
  if (requirement.find('\0') != std::string::npos) return refuse(connection, REFUSAL_REQUIREMENT_MALFORMED);
  PeerRequirementSetter set_requirement = environment.find_requirement_setter();
  if (set_requirement == nullptr) return refuse(connection, REFUSAL_NO_REQUIREMENT_SETTER);
  if (set_requirement(connection, requirement.c_str()) != 0) return refuse(connection, REFUSAL_REQUIREMENT_REJECTED);

  const std::optional<ServiceNonce> nonce = environment.service_nonce->get();
  if (!nonce) return refuse(connection, std::nullopt);

  PeerConnectionContext context =
      make_peer_connection_context(connection, params, *nonce, *environment.session_claimed);
  xpc_connection_set_event_handler(connection,
                                   [context](xpc_object_t event) { handle_peer_event(context, event); });
  xpc_connection_resume(connection);
  return Acceptance{AcceptanceOutcome::Accepted, std::nullopt};
}

bool set_accepted_worker_params(const WorkerServiceParams& params) {
  // The copy lives for the rest of the process, as the service runtime does.
  const WorkerServiceParams* expected = nullptr;
  auto* copy = new WorkerServiceParams(params);
  if (!accepted_worker_params.compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) {
    delete copy;
    return false;
  }
  return true;
}

void accept_peer_connection(xpc_connection_t connection) {
  const WorkerServiceParams* params = accepted_worker_params.load(std::memory_order_acquire);
  if (params == nullptr) {
    if (is_connection(connection)) xpc_connection_cancel(connection);
    return;
  }
  // A peer check whose memory ran out could not vouch for the peer: the connection is turned away,
  // as any peer that fails the check is, rather than the exception ending the process. Before any
  // session has claimed the worker, that connection was in all likelihood the launcher's, the one the
  // worker exists to serve; with no memory to start it the worker's start has failed, and it ends as
  // one does (status 70) at once, so that its client hears how it ended instead of finding it still
  // running when it gives up waiting.
  try {
    (void)accept_peer_connection_with(connection, *params, default_acceptance_environment());
  } catch (...) {
    if (is_connection(connection)) xpc_connection_cancel(connection);
    if (!SESSION_CLAIMED.load(std::memory_order_acquire)) exit_process(EXIT_STARTUP_FAILURE);
  }
}

}  // namespace pellora::worker_service
