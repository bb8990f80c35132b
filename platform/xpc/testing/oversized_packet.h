// Tests only: packets that the transport's own encoder refuses to make, as a hostile peer sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_cursor.h"
#include "platform/xpc/wire.h"

namespace pellora::platform::xpc::testing {

// The packet of `message` (sent expecting a reply, with this id) with one more entry placed first: a
// data value of `size` bytes of 0xAB under `key`.
inline std::vector<uint8_t> packet_with_large_data(uint64_t id, xpc_object_t message, const std::string& key,
                                                   size_t size) {
  auto small = wire::encode_packet(wire::PacketKind::Message, true, id, message);
  if (!small.ok()) return {};
  std::vector<uint8_t> entry;
  append_u32_le(entry, static_cast<uint32_t>(key.size()));
  entry.insert(entry.end(), key.begin(), key.end());
  entry.push_back(static_cast<uint8_t>(wire::ValueTag::Data));
  append_u32_le(entry, static_cast<uint32_t>(size));
  entry.resize(entry.size() + size, 0xAB);

  constexpr size_t COUNT_AT = wire::HEADER_BYTES;
  std::vector<uint8_t> packet(small->begin(), small->begin() + COUNT_AT);
  ByteCursor count_bytes(std::span<const uint8_t>(*small).subspan(COUNT_AT, 4));
  append_u32_le(packet, *count_bytes.read_u32_le() + 1);
  packet.insert(packet.end(), entry.begin(), entry.end());
  packet.insert(packet.end(), small->begin() + COUNT_AT + 4, small->end());
  return packet;
}

}  // namespace pellora::platform::xpc::testing
