// Acceptance of a new connection: the worker serves only while its own code is a distribution build of
// the signing team, and it hands each accepted connection to the platform with the requirement that the
// peer be the desktop application (or its development variant) signed by the same team.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/worker_service/service_nonce.h"
#include "core/worker_service/service_params.h"
#include "platform/xpc/xpc.h"

namespace pellora::worker_service {

// Why a connection was refused. The text is the refusal's value only: it is dropped, never sent to the
// peer nor logged. The texts are the system's own and the same in both workers, so the one that names the
// policy graph is the speech worker's too: its wording is kept as it stands, not read as a graph refusal.
inline constexpr std::string_view REFUSAL_NOT_DISTRIBUTION_BUILD =
    "Vantel XPC requires an GRANSWICKE-signed distribution build";
inline constexpr std::string_view REFUSAL_SIGNING_AUTHORITY_UNKNOWN =
    "XPC parent requirement could not establish this process's signing authority";
inline constexpr std::string_view REFUSAL_REQUIREMENT_MALFORMED = "policy graph parent requirement was malformed";
inline constexpr std::string_view REFUSAL_NO_REQUIREMENT_SETTER =
    "authenticated XPC is unavailable on this macOS version";
inline constexpr std::string_view REFUSAL_REQUIREMENT_REJECTED = "the XPC code-signing requirement was rejected";

// The platform's peer requirement setter, looked up by name at run time because older systems lack it.
// Zero means the requirement was installed.
inline constexpr const char PEER_REQUIREMENT_SETTER_NAME[] = "xpc_connection_set_peer_code_signing_requirement";
using PeerRequirementSetter = int (*)(xpc_connection_t connection, const char* requirement);

enum class AcceptanceOutcome {
  Ignored,   // not a connection: nothing was done
  Refused,   // cancelled without ever being resumed
  Accepted,  // its event handler is installed and it is resumed
};
struct Acceptance {
  AcceptanceOutcome outcome;
  std::optional<std::string_view> refusal;  // the refusal text, where the refusal has one
};

// What acceptance consults. Outside tests it is default_acceptance_environment().
struct AcceptanceEnvironment {
  int32_t (*process_trust)();                   // pellora_current_process_is_trusted_distribution
  PeerRequirementSetter (*find_requirement_setter)();  // dlsym(RTLD_DEFAULT, PEER_REQUIREMENT_SETTER_NAME)
  const ServiceNonceCell* service_nonce;        // &SERVICE_NONCE
  std::atomic<bool>* session_claimed;           // &SESSION_CLAIMED
};
AcceptanceEnvironment default_acceptance_environment();

// The acceptance steps for one new object, in order: a connection, this process trusted, the peer
// requirement formatted and installed, the service nonce set; then a fresh session context, the event
// handler, and resume. Every refusal cancels the connection. Keeps nothing between connections.
Acceptance accept_peer_connection_with(xpc_object_t object, const WorkerServiceParams& params,
                                       const AcceptanceEnvironment& environment);

// Names the worker whose sessions accept_peer_connection opens; set once by the start sequence before the
// service runtime runs. False, changing nothing, when already set.
bool set_accepted_worker_params(const WorkerServiceParams& params);

// The new-connection handler given to xpc_main: accept_peer_connection_with the registered worker's params
// and the default environment. Before the params are set every connection is refused.
void accept_peer_connection(xpc_connection_t connection);

}  // namespace pellora::worker_service
