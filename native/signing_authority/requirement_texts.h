// The code-signing requirement texts, made from the build's signing settings (the desktop application's
// identifier, whose development variant adds ".dev", and the signing team).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::signing_authority {

inline constexpr size_t CODE_DIRECTORY_HASH_BYTES = 20;
// Check all architectures, nested code, strict validation, and keep symbolic links inside the bundle.
inline constexpr uint32_t AUTHORITY_VALIDITY_FLAGS = 0x99;

// (identifier "APP" or identifier "APP.dev")
std::string_view desktop_identifier_clause();
// anchor apple generic and certificate leaf[subject.OU] = "TEAM"
std::string_view trusted_distribution_requirement();
// The trusted-distribution requirement and the identifier clause: what a bundle must satisfy.
std::string_view authority_bundle_requirement();
// The identifier clause and the trusted-distribution requirement: what a worker's peer must satisfy.
// Formatted anew for each connection; always the same text.
std::string format_peer_code_signing_requirement();

}  // namespace pellora::signing_authority
