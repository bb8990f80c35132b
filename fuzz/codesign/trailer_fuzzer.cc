// Asserts: a signature trailer sits just before its footer and encodes again to the bytes it was read from.
//
// In full: a program file's signature footer, when present, places its body exactly before itself, and a body that
// reads encodes again to exactly the bytes it was read from (the verifier's reading of a trailer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/codesign/signature_format.h"

using namespace pellora::platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  if (size < FOOTER_BYTES) return 0;
  FooterInfo info = parse_footer(file.subspan(size - FOOTER_BYTES), size);
  if (info.state != FooterState::kPresent) return 0;
  if (info.body_offset + info.body_length + FOOTER_BYTES != size) std::abort();
  auto trailer = parse_body(file.subspan(info.body_offset, info.body_length));
  if (trailer && !std::ranges::equal(encode_trailer(*trailer), file.subspan(info.body_offset))) std::abort();
  return 0;
}
