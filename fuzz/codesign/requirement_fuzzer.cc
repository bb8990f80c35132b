// Parses the input as a requirement text and evaluates what parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codesign/requirement.h"

using namespace pellora::platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto requirement = Requirement::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (requirement) {
    (void)requirement->holds_for(SignerFacts{"com.example.app", "K9TQWX2RZL", true});
    (void)requirement->holds_for(SignerFacts{});
  }
  return 0;
}
