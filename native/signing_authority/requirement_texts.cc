/*
 * Builds the code-signing requirement texts from the build's identifier and team settings. Macros
 * join the fixed texts from string literals at compile time, so they need no run-time work, and
 * the #error lines stop the build when either setting is absent. Only the peer requirement is
 * assembled at run time; it uses the same pieces as the bundle requirement, in the opposite order.
 */
#include "native/signing_authority/requirement_texts.h"

#ifndef DESKTOP_APP_SIGNING_IDENTIFIER
#error "DESKTOP_APP_SIGNING_IDENTIFIER is a build setting"
#endif
#ifndef SIGNING_TEAM_IDENTIFIER
#error "SIGNING_TEAM_IDENTIFIER is a build setting"
#endif

namespace pellora::signing_authority {

namespace {

// These are macros rather than constants because only adjacent string literals can be joined at
// compile time.
#define PELLORA_DESKTOP_IDENTIFIER_CLAUSE \
  "(identifier \"" DESKTOP_APP_SIGNING_IDENTIFIER "\" or identifier \"" DESKTOP_APP_SIGNING_IDENTIFIER ".dev\")"
#define PELLORA_TEAM_REQUIREMENT_PREFIX "anchor apple generic and certificate leaf[subject.OU] = \""
#define PELLORA_TRUSTED_DISTRIBUTION_REQUIREMENT PELLORA_TEAM_REQUIREMENT_PREFIX SIGNING_TEAM_IDENTIFIER "\""

constexpr std::string_view DESKTOP_IDENTIFIER_CLAUSE = PELLORA_DESKTOP_IDENTIFIER_CLAUSE;
constexpr std::string_view TRUSTED_DISTRIBUTION_REQUIREMENT = PELLORA_TRUSTED_DISTRIBUTION_REQUIREMENT;
constexpr std::string_view AUTHORITY_BUNDLE_REQUIREMENT =
    PELLORA_TRUSTED_DISTRIBUTION_REQUIREMENT " and " PELLORA_DESKTOP_IDENTIFIER_CLAUSE;
// The peer requirement's fixed text from " and " up to the quotation mark before the team.
constexpr std::string_view PEER_REQUIREMENT_MIDDLE = " and " PELLORA_TEAM_REQUIREMENT_PREFIX;
constexpr std::string_view TEAM = SIGNING_TEAM_IDENTIFIER;

}  // namespace

std::string_view desktop_identifier_clause() { return DESKTOP_IDENTIFIER_CLAUSE; }
std::string_view trusted_distribution_requirement() { return TRUSTED_DISTRIBUTION_REQUIREMENT; }
std::string_view authority_bundle_requirement() { return AUTHORITY_BUNDLE_REQUIREMENT; }

std::string format_peer_code_signing_requirement() {
  std::string text;
  // The capacity is the exact final length: the three pieces plus one for the closing quotation
  // mark after the team.
  text.reserve(DESKTOP_IDENTIFIER_CLAUSE.size() + PEER_REQUIREMENT_MIDDLE.size() + TEAM.size() + 1);
  text.append(DESKTOP_IDENTIFIER_CLAUSE).append(PEER_REQUIREMENT_MIDDLE).append(TEAM).append("\"");
  return text;
}

}  // namespace pellora::signing_authority
