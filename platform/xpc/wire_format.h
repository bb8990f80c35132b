// The socket transport's packet layout: one SOCK_SEQPACKET packet carries one message or reply.
//
//   packet     := magic "PXP1" | kind u8 | flags u8 | reserved u16 (0) | id u64 | dictionary
//   dictionary := count u32 | entry * count
//   entry      := key_length u32 | key bytes | value
//   value      := tag u8 | payload
//                 string: length u32 | bytes (no NUL)      uint64: u64
//                 data:   length u32 | bytes               bool:   u8 (0 or 1)
//                 dictionary: as above, at most MAX_NESTING deep
//
// All integers little-endian. A message's id numbers it on its connection; a reply's id is the id of
// the message it answers. Keys hold no NUL and appear once per dictionary.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellora::platform::xpc::wire {

inline constexpr uint8_t MAGIC[4] = {'P', 'X', 'P', '1'};
inline constexpr size_t HEADER_BYTES = 16;

enum class PacketKind : uint8_t { Message = 1, Reply = 2 };
inline constexpr uint8_t FLAG_EXPECTS_REPLY = 0x01;

enum class ValueTag : uint8_t { String = 1, Uint64 = 2, Data = 3, Bool = 4, Dictionary = 5 };

// Far above anything the workers send (one data value of at most 61,440 bytes and a few small keys),
// and below what a Unix socket's default send buffer takes in one packet.
inline constexpr size_t MAX_PACKET_BYTES = 192 * 1024;
inline constexpr size_t MAX_NESTING = 8;

}  // namespace pellora::platform::xpc::wire
