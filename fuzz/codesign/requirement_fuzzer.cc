// Asserts: any requirement text parses or is refused, and evaluates the same way twice.
//
// In full: any requirement text parses or is refused, and what parses evaluates against a signer and an unsigned
// peer, the same way each time, never with a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/requirement.h"

using namespace pellora::platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto requirement = Requirement::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (requirement) {
    const SignerFacts signer{"com.example.app", "K9TQWX2RZL", true};
    if (requirement->holds_for(signer) != requirement->holds_for(signer)) std::abort();
    if (requirement->holds_for(SignerFacts{}) != requirement->holds_for(SignerFacts{})) std::abort();
  }
  return 0;
}
