// Encoding and decoding of the socket transport's packets (layout in wire_format.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/xpc/wire_format.h"
#include "platform/xpc/xpc.h"

namespace pellora::platform::xpc::wire {

struct Packet {
  PacketKind kind = PacketKind::Message;
  bool expects_reply = false;
  uint64_t id = 0;
  Object dictionary;  // a dictionary object with one reference owned here
};

// Encodes a dictionary. Fails when a value is of a type the transport does not carry, when the
// nesting is deeper than MAX_NESTING, or when the packet would exceed MAX_PACKET_BYTES.
Result<std::vector<uint8_t>> encode_packet(PacketKind kind, bool expects_reply, uint64_t id,
                                           xpc_object_t dictionary);

// A packet as pieces to send in one go: the encoded bytes, with large data values left where they
// lie in their objects (which must live until the packet is sent) and spliced in at their offsets.
struct EncodedPieces {
  struct Splice {
    size_t at = 0;  // offset in `bytes` before which the value's bytes go
    std::span<const uint8_t> value;
  };
  std::vector<uint8_t> bytes;
  std::vector<Splice> splices;  // in order of `at`
  size_t total = 0;             // the packet's length
};
Result<EncodedPieces> encode_packet_pieces(PacketKind kind, bool expects_reply, uint64_t id, xpc_object_t dictionary);

// Where a packet too large to keep whole lost bytes: the first `at` bytes are its head, the next
// `skipped` bytes were not kept, and the rest are its last bytes.
struct PacketGap {
  size_t at = 0;
  size_t skipped = 0;  // 0: the packet is whole
};

// Decodes one received packet; every length is checked against what is left before anything is
// allocated. Fails on a bad header, a malformed or truncated value, a repeated key, or trailing bytes.
// With a gap, the one data value that covers every skipped byte is left out of the message (the
// message arrives as if it had been sent without that key); a gap anywhere else fails.
// A large data value may be decoded as a view into `bytes` that keeps `keep` alive, rather than a copy.
Result<Packet> decode_packet(std::span<const uint8_t> bytes, PacketGap gap = {},
                             std::shared_ptr<const void> keep = nullptr);

}  // namespace pellora::platform::xpc::wire
