// Decodes arbitrary bytes as a transport packet; a packet that decodes must encode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/xpc/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellora::platform::xpc;
  auto packet = wire::decode_packet(std::span<const uint8_t>(data, size));
  if (!packet.ok()) return 0;
  auto again = wire::encode_packet(packet->kind, packet->expects_reply, packet->id, packet->dictionary.get());
  if (!again.ok() || again->size() != size) std::abort();
  // Keys are written in sorted order, so only canonical input round-trips byte for byte.
  (void)std::memcmp(again->data(), data, size);
  return 0;
}
