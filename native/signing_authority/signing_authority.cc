/*
 * Provides the C entry points that check code signatures through the codesign platform layer. One
 * entry point tests this process's own code against the trusted-distribution requirement. The
 * other validates a bundle against the bundle requirement with the strict validity flags, then
 * compares its executable's code-directory hash with the caller's expected bytes. Each maps
 * platform statuses to a small integer code, and the second validation name is an alias of the
 * first.
 */
#include "native/signing_authority/signing_authority.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/utf8.h"
#include "native/signing_authority/requirement_texts.h"
#include "platform/codesign/code_signing.h"

namespace cs = pellora::platform::codesign;
using pellora::signing_authority::AUTHORITY_VALIDITY_FLAGS;
using pellora::signing_authority::CODE_DIRECTORY_HASH_BYTES;

namespace {

using ExpectedHash = std::array<uint8_t, CODE_DIRECTORY_HASH_BYTES>;

// Returns nullopt when signing information cannot be read or carries no unique hash, as for
// unsigned code.
std::optional<ExpectedHash> code_directory_hash(const cs::StaticCode& code) {
  cs::SigningInformation info;
  if (cs::code_copy_signing_information(code, cs::FLAGS_DEFAULT, &info) != cs::STATUS_OK || !info.unique) {
    return std::nullopt;
  }
  // Stops the build if the platform hash length and the expected length ever differ, since the
  // returned value relies on them matching.
  static_assert(std::tuple_size_v<cs::CodeDirectoryHash> == CODE_DIRECTORY_HASH_BYTES);
  return *info.unique;
}

// True when the bundle satisfies the bundle requirement and the executable has the expected hash.
bool validate_authority_bundle(std::string_view bundle_path, std::string_view executable_path,
                               const ExpectedHash& expected) {
  // The steps run in order and stop at the first failure: parse the requirement, open and strictly
  // validate the bundle, open the executable, then compare its hash.
  std::optional<cs::Requirement> requirement;
  if (cs::requirement_create_with_string(pellora::signing_authority::authority_bundle_requirement(),
                                         cs::FLAGS_DEFAULT, &requirement) != cs::STATUS_OK) {
    return false;
  }
  std::unique_ptr<cs::StaticCode> bundle;
  if (cs::static_code_create_with_path(bundle_path, cs::FLAGS_DEFAULT, &bundle) != cs::STATUS_OK) return false;
  if (cs::static_code_check_validity(*bundle, AUTHORITY_VALIDITY_FLAGS, &*requirement) != cs::STATUS_OK) {
    return false;
  }
  std::unique_ptr<cs::StaticCode> executable;
  if (cs::static_code_create_with_path(executable_path, cs::FLAGS_DEFAULT, &executable) != cs::STATUS_OK) {
    return false;
  }
  // A failed hash read yields nullopt, which makes the comparison false.
  auto actual = code_directory_hash(*executable);
  return actual && *actual == expected;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t pellora_current_process_is_trusted_distribution(void) {
  std::optional<cs::Requirement> requirement;
  if (cs::requirement_create_with_string(pellora::signing_authority::trusted_distribution_requirement(),
                                         cs::FLAGS_DEFAULT, &requirement) != cs::STATUS_OK) {
    return -1;
  }
  std::unique_ptr<cs::Code> self;
  if (cs::code_copy_self(cs::FLAGS_DEFAULT, &self) != cs::STATUS_OK) return -1;
  // Only a requirement mismatch on otherwise valid code gives 0; an unsigned or altered program
  // fails with another status and gives -1.
  switch (cs::code_check_validity(*self, cs::FLAGS_DEFAULT, &*requirement)) {
    case cs::STATUS_OK: return 1;
    case cs::STATUS_REQUIREMENT_FAILED: return 0;
    default: return -1;
  }
}

__attribute__((visibility("default"))) int32_t pellora_validate_graph_authority_bundle(
    const char* bundle_path, const char* executable_path, const uint8_t* expected_cdhash,
    intptr_t expected_cdhash_length) {
  // The length is checked first, so a wrong length returns EINVAL even when every pointer is null.
  if (expected_cdhash_length != static_cast<intptr_t>(CODE_DIRECTORY_HASH_BYTES)) return EINVAL;
  if (bundle_path == nullptr || executable_path == nullptr || expected_cdhash == nullptr) return EINVAL;
  ExpectedHash expected;
  // Exactly 20 bytes are copied, which the length check above guarantees the caller passed.
  std::memcpy(expected.data(), expected_cdhash, expected.size());
  const std::string_view bundle(bundle_path);
  const std::string_view executable(executable_path);
  // A path must be well-formed UTF-8 to name a file here, as it must be to become a file URL on the platform.
  if (!pellora::is_valid_utf8(bundle) || !pellora::is_valid_utf8(executable)) return EACCES;
  // Every validation failure, including a missing file, collapses to EACCES.
  return validate_authority_bundle(bundle, executable, expected) ? 0 : EACCES;
}

// The alias attribute makes this symbol the same function as the graph validator, at the same
// address.
__attribute__((visibility("default"))) int32_t pellora_validate_apple_speech_authority_bundle(
    const char* bundle_path, const char* executable_path, const uint8_t* expected_cdhash,
    intptr_t expected_cdhash_length) __attribute__((alias("pellora_validate_graph_authority_bundle")));

}  // extern "C"
