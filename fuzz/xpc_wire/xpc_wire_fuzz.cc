// Asserts: a packet that decodes encodes to the same bytes up to key order; gapped packets read sanely.
//
// In full: a packet that decodes encodes again to the same bytes, up to the order of its keys, and that encoding is
// stable; a packet over 192 KiB, read with a gap as the transport keeps it, decodes to a message smaller than what
// was kept by at least the entry left out (the data value over the gap), and that message round-trips in turn.
//
// Input: the packet's bytes. When the last byte is 0x47 ('G') the 8 bytes before it place a gap the way the
// socket transport does for a packet too large to keep whole: the rest of the input is what was kept (the
// head and the last bytes), and enough bytes were skipped at the chosen place to make the packet larger than
// MAX_PACKET_BYTES.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/xpc/wire.h"
#include "fuzz/common/fuzz_check.h"

namespace {

using namespace pellora::platform::xpc;


// Reordering a dictionary's entries keeps every byte, only in another order.
bool same_bytes_in_some_order(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::array<size_t, 256> counts{};
  for (uint8_t byte : a) ++counts[byte];
  for (uint8_t byte : b) {
    if (counts[byte]-- == 0) return false;
  }
  return true;
}

// The packet encoded again; a decoded packet must always encode.
std::vector<uint8_t> encoded(const wire::Packet& packet) {
  auto bytes = wire::encode_packet(packet.kind, packet.expects_reply, packet.id, packet.dictionary.get());
  check(bytes.ok());
  return std::move(*bytes);
}

void round_trip(std::span<const uint8_t> input) {
  auto packet = wire::decode_packet(input);
  if (!packet.ok()) return;
  const std::vector<uint8_t> first = encoded(*packet);
  check(same_bytes_in_some_order(first, input));
  auto again = wire::decode_packet(first);
  check(again.ok());
  const std::vector<uint8_t> second = encoded(*again);
  check(second == first);
  check(xpc_dictionary_get_count(again->dictionary.get()) == xpc_dictionary_get_count(packet->dictionary.get()));
}

uint32_t u32_at(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void with_gap(std::span<const uint8_t> input) {
  constexpr size_t PLACEMENT = 9;
  if (input.size() < PLACEMENT || input.back() != 'G') return;
  const uint8_t* placement = input.data() + input.size() - PLACEMENT;
  const std::span<const uint8_t> kept = input.first(input.size() - PLACEMENT);
  const size_t at = kept.empty() ? 0 : u32_at(placement) % (kept.size() + 1);
  // The whole packet is larger than the transport keeps, by up to 64 KiB more.
  const size_t minimum = wire::MAX_PACKET_BYTES + 1 > kept.size() ? wire::MAX_PACKET_BYTES + 1 - kept.size() : 1;
  const size_t skipped = minimum + u32_at(placement + 4) % 65'536;
  auto gapped = wire::decode_packet(kept, wire::PacketGap{.at = at, .skipped = skipped});
  if (!gapped.ok()) return;

  // The entry left out had its key's length, its tag and its length in the kept bytes, besides the key.
  const std::vector<uint8_t> without = encoded(*gapped);
  check(without.size() + 9 <= kept.size());
  check(without.size() >= wire::HEADER_BYTES + 4);
  // The same bytes with the same gap read the same way.
  auto again = wire::decode_packet(kept, wire::PacketGap{.at = at, .skipped = skipped});
  check(again.ok() && encoded(*again) == without);
  round_trip(without);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  round_trip(input);
  with_gap(input);
  return 0;
}
