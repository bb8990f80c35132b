/*
 * Turns a dictionary into the packet layout of wire_format.h and back. encode walks the dictionary
 * depth first into an Output, which appends little-endian bytes. With splicing on, Output instead
 * records large data values as spans to be sent from where they lie; encode_packet and
 * encode_packet_pieces differ only in that switch. decode_packet checks the header, then
 * decode_dictionary and decode_value read through an Input. The Input's cursor can jump over a gap
 * of bytes that were never kept, and at the end nothing may be left unread.
 */
#include "platform/xpc/wire.h"

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "base/byte_cursor.h"
#include "platform/xpc/object_internal.h"

namespace pellora::platform::xpc::wire {
namespace {

using internal::DictionaryObject;

// Data values at least this large travel from where they lie rather than through the encoded bytes.
constexpr size_t SPLICED_DATA_BYTES = 4096;

// total counts spliced bytes too, so size() is the packet's full length while bytes holds only
// what was copied.
struct Output {
  EncodedPieces pieces;
  bool splice = false;
  size_t size() const { return pieces.total; }
  void append(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    pieces.bytes.insert(pieces.bytes.end(), p, p + length);
    pieces.total += length;
  }
  void push(uint8_t byte) { append(&byte, 1); }
  void u32(uint32_t value) {
    const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    append(le, sizeof le);
  }
  // Low half first, which keeps the whole 64-bit value little-endian.
  void u64(uint64_t value) {
    u32(static_cast<uint32_t>(value));
    u32(static_cast<uint32_t>(value >> 32));
  }
  void data(const void* bytes, size_t length) {
    if (!splice || length < SPLICED_DATA_BYTES) return append(bytes, length);
    // A splice's at is the copied length at this moment, so the value goes right after its own
    // length field. For example, under key "d" as the only entry, the 16-byte header, count, key
    // length, key, tag and length make 30 copied bytes. A 5000-byte value then gets at 30 and
    // brings total to 5030.
    pieces.splices.push_back({pieces.bytes.size(), {static_cast<const uint8_t*>(bytes), length}});
    pieces.total += length;
  }
};

Status encode_dictionary(const DictionaryObject& d, size_t depth, Output& out);

Status encode_value(xpc_object_t value, size_t depth, Output& out) {
  const xpc_type_t type = xpc_get_type(value);
  if (type == XPC_TYPE_STRING) {
    const char* s = xpc_string_get_string_ptr(value);
    const size_t n = std::strlen(s);
    out.push(static_cast<uint8_t>(ValueTag::String));
    out.u32(static_cast<uint32_t>(n));
    out.append(s, n);
  } else if (type == XPC_TYPE_UINT64) {
    out.push(static_cast<uint8_t>(ValueTag::Uint64));
    out.u64(xpc_uint64_get_value(value));
  } else if (type == XPC_TYPE_DATA) {
    const size_t n = xpc_data_get_length(value);
    // Refused before its length is written, which could not hold it.
    if (n > MAX_PACKET_BYTES) return make_error("the XPC message is too large for one packet");
    out.push(static_cast<uint8_t>(ValueTag::Data));
    out.u32(static_cast<uint32_t>(n));
    out.data(xpc_data_get_bytes_ptr(value), n);
  } else if (type == XPC_TYPE_BOOL) {
    out.push(static_cast<uint8_t>(ValueTag::Bool));
    out.push(xpc_bool_get_value(value) ? 1 : 0);
  } else if (type == XPC_TYPE_DICTIONARY) {
    out.push(static_cast<uint8_t>(ValueTag::Dictionary));
    // Depth counts dictionary levels with the top one at 1. With MAX_NESTING at 8, a ninth level
    // is refused when encode_dictionary starts on it.
    return encode_dictionary(*internal::as_dictionary(value), depth + 1, out);
  } else {
    return make_error("the XPC transport carries no value of this type");
  }
  // Checked after every value so that no length above is ever truncated when it is written.
  if (out.size() > MAX_PACKET_BYTES) return make_error("the XPC message is too large for one packet");
  return Status::success();
}

Status encode_dictionary(const DictionaryObject& d, size_t depth, Output& out) {
  if (depth > MAX_NESTING) return make_error("the XPC message is nested too deeply");
  out.u32(static_cast<uint32_t>(d.entries.size()));
  for (const auto& [key, value] : d.entries) {
    // A key longer than a whole packet is refused before any of it is appended.
    if (key.size() > MAX_PACKET_BYTES) return make_error("the XPC message is too large for one packet");
    out.u32(static_cast<uint32_t>(key.size()));
    out.append(key.data(), key.size());
    PELLORA_RETURN_IF_ERROR(encode_value(value.get(), depth, out));
  }
  return Status::success();
}

// The header is 4 magic bytes, kind, flags, 2 zero reserved bytes and the 8-byte id: 16 bytes, the
// HEADER_BYTES the decoder expects.
Result<EncodedPieces> encode(PacketKind kind, bool expects_reply, uint64_t id, xpc_object_t dictionary, bool splice) {
  const DictionaryObject* d = internal::as_dictionary(dictionary);
  if (d == nullptr) return make_error("only dictionaries travel as XPC messages");
  Output out;
  out.splice = splice;
  // The reservation is only a starting size; bytes grows past 256 as needed.
  out.pieces.bytes.reserve(256);  // the keys and small values of a session message, at once
  out.append(MAGIC, sizeof MAGIC);
  out.push(static_cast<uint8_t>(kind));
  out.push(expects_reply ? FLAG_EXPECTS_REPLY : 0);
  out.append("\0\0", 2);
  out.u64(id);
  PELLORA_RETURN_IF_ERROR(encode_dictionary(*d, 1, out));
  return std::move(out.pieces);
}

// The bytes of a packet as they were kept: the cursor reads the head; a data value that runs over the
// skipped bytes moves it on to the tail.
struct Input {
  ByteCursor cursor;
  // The kept bytes after the gap; empty when the packet is whole.
  std::span<const uint8_t> tail;
  size_t skipped = 0;  // still to be crossed; 0 once crossed or when nothing was skipped
  std::shared_ptr<const void> keep;  // when set, large data values are views into the packet
};

// The view points into the packet's bytes, so callers turn it into a std::string before keeping
// it. NUL is refused because strings are rebuilt through c_str, which would cut them short.
Result<std::string_view> read_text(ByteCursor& in) {
  auto length = in.read_u32_le();
  if (!length) return make_error("truncated XPC packet");
  auto bytes = in.read_bytes(*length);
  if (!bytes) return make_error("truncated XPC packet");
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (text.find('\0') != std::string_view::npos) return make_error("XPC text holds a NUL character");
  return text;
}

Result<Object> decode_dictionary(Input& input, size_t depth);

// A null object for a data value that was too large to keep.
Result<Object> decode_value(Input& input, size_t depth) {
  ByteCursor& in = input.cursor;
  auto tag = in.read_u8();
  if (!tag) return make_error("truncated XPC packet");
  switch (static_cast<ValueTag>(*tag)) {
    case ValueTag::String: {
      auto text = read_text(in);
      if (!text.ok()) return std::move(text).take_error();
      return Object::adopt(xpc_string_create(std::string(*text).c_str()));
    }
    case ValueTag::Uint64: {
      auto v = in.read_u64_le();
      if (!v) return make_error("truncated XPC packet");
      return Object::adopt(xpc_uint64_create(*v));
    }
    case ValueTag::Data: {
      auto length = in.read_u32_le();
      if (!length) return make_error("truncated XPC packet");
      // Only while a gap remains, and only for a length that runs past the head, can this value be
      // the one that spans the gap.
      if (input.skipped != 0 && *length > in.remaining()) {
        // Only a value that covers every skipped byte may be left out; its last bytes open the tail.
        const uint64_t beyond_head = uint64_t{*length} - in.remaining();
        // For example, with 100 head bytes left, a declared 300,000 bytes and skipped at 250,000,
        // beyond_head is 299,900. The value's last 49,900 bytes must then lie in the tail, and the
        // cursor restarts in the tail just past them.
        if (beyond_head < input.skipped || beyond_head - input.skipped > input.tail.size()) {
          return make_error("truncated XPC packet");
        }
        input.cursor = ByteCursor(input.tail);
        input.cursor.skip(static_cast<size_t>(beyond_head - input.skipped));
        input.skipped = 0;
        // A null object tells decode_dictionary to leave this entry out.
        return Object();
      }
      auto bytes = in.read_bytes(*length);
      if (!bytes) return make_error("truncated XPC packet");
      // The threshold is the one the encoder splices at, so values that were sent in place may be
      // received as views that hold keep alive.
      if (input.keep && bytes->size() >= SPLICED_DATA_BYTES) {
        return Object::adopt(new internal::DataObject(input.keep, bytes->data(), bytes->size()));
      }
      return Object::adopt(xpc_data_create(bytes->data(), bytes->size()));
    }
    case ValueTag::Bool: {
      auto v = in.read_u8();
      // Any byte but 0 or 1 is refused, so each boolean has a single encoding.
      if (!v || *v > 1) return make_error("malformed XPC boolean");
      return Object::adopt(xpc_bool_create(*v == 1));
    }
    case ValueTag::Dictionary:
      return decode_dictionary(input, depth + 1);
  }
  // Reached for a tag byte outside the enum's values, which no case matches.
  return make_error("unknown XPC value type");
}

Result<Object> decode_dictionary(Input& input, size_t depth) {
  if (depth > MAX_NESTING) return make_error("XPC message nested too deeply");
  auto count = input.cursor.read_u32_le();
  if (!count) return make_error("truncated XPC packet");
  Object dictionary = Object::adopt(xpc_dictionary_create_empty());
  DictionaryObject* d = internal::as_dictionary(dictionary.get());
  // No reservation from the count: each entry needs bytes of its own, so a false count runs out of
  // input instead of memory.
  for (uint32_t i = 0; i < *count; ++i) {
    auto key = read_text(input.cursor);
    if (!key.ok()) return std::move(key).take_error();
    auto value = decode_value(input, depth);
    if (!value.ok()) return std::move(value).take_error();
    // The dropped value's key never enters the dictionary, so it is not part of the repeated-key
    // check.
    if (!*value) continue;  // too large to keep: the message goes on without it
    if (!d->entries.emplace(std::string(*key), std::move(*value)).second) return make_error("repeated XPC key");
  }
  return dictionary;
}

}  // namespace

Result<std::vector<uint8_t>> encode_packet(PacketKind kind, bool expects_reply, uint64_t id,
                                           xpc_object_t dictionary) {
  auto pieces = encode(kind, expects_reply, id, dictionary, /*splice=*/false);
  if (!pieces.ok()) return std::move(pieces).take_error();
  return std::move(pieces->bytes);
}

Result<EncodedPieces> encode_packet_pieces(PacketKind kind, bool expects_reply, uint64_t id, xpc_object_t dictionary) {
  return encode(kind, expects_reply, id, dictionary, /*splice=*/true);
}

Result<Packet> decode_packet(std::span<const uint8_t> bytes, PacketGap gap, std::shared_ptr<const void> keep) {
  // With a gap, bytes holds only the head and tail, so the limit applies to what was kept.
  if (bytes.size() > MAX_PACKET_BYTES) return make_error("XPC packet too large");
  // A gap must leave the whole header in the head and must lie within the kept bytes.
  if (gap.skipped != 0 && (gap.at < HEADER_BYTES || gap.at > bytes.size())) return make_error("XPC packet too large");
  Input input{ByteCursor(gap.skipped == 0 ? bytes : bytes.first(gap.at)),
              gap.skipped == 0 ? std::span<const uint8_t>() : bytes.subspan(gap.at), gap.skipped, std::move(keep)};
  ByteCursor& in = input.cursor;
  auto magic = in.read_bytes(sizeof MAGIC);
  if (!magic || std::memcmp(magic->data(), MAGIC, sizeof MAGIC) != 0) return make_error("not an XPC packet");
  auto kind = in.read_u8();
  auto flags = in.read_u8();
  auto reserved = in.read_u16_le();
  auto id = in.read_u64_le();
  // Only the id is checked: it is read last, so if it is there, the 12 header bytes after the
  // magic were all present and the three reads before it succeeded too.
  if (!id) return make_error("truncated XPC packet");
  if (*kind != static_cast<uint8_t>(PacketKind::Message) && *kind != static_cast<uint8_t>(PacketKind::Reply)) {
    return make_error("unknown XPC packet kind");
  }
  if ((*flags & ~FLAG_EXPECTS_REPLY) != 0 || *reserved != 0) return make_error("malformed XPC packet header");
  Packet packet;
  packet.kind = static_cast<PacketKind>(*kind);
  packet.expects_reply = (*flags & FLAG_EXPECTS_REPLY) != 0;
  // A reply cannot itself ask for a reply.
  if (packet.kind == PacketKind::Reply && packet.expects_reply) return make_error("malformed XPC packet header");
  packet.id = *id;
  auto dictionary = decode_dictionary(input, 1);
  if (!dictionary.ok()) return std::move(dictionary).take_error();
  // A gap that no data value covered leaves skipped nonzero; the packet is refused rather than
  // decoded with bytes missing.
  if (input.skipped != 0) return make_error("truncated XPC packet");
  if (!input.cursor.at_end()) return make_error("trailing bytes after an XPC message");
  packet.dictionary = std::move(*dictionary);
  return packet;
}

}  // namespace pellora::platform::xpc::wire
