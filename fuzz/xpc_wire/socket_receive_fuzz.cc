// Asserts: a connection delivers exactly the decodable messages its peer sent, in order, then one error.
//
// In full: a service-side socket connection delivers, in order, exactly the messages among the packets its peer
// sends that decode (replies nobody waits for are dropped), stops at the first packet that does not, and then ends
// with exactly one error event; a packet over 192 KiB is read with its middle skipped, and from there on each packet
// delivers one message at most.
//
// Input: packets, each a 16-bit little-endian length and that many bytes. A length with its top bit set
// makes the packet larger than the transport carries: 256 KiB of zeroes are inserted after the packet's
// first half (inside a data value, when the packet is built so).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/xpc/socket_transport.h"
#include "platform/xpc/wire.h"
#include "fuzz/common/fuzz_check.h"

namespace {

using namespace pellora::platform::xpc;


struct Events {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::vector<uint8_t>> messages;  // each delivered message, encoded again
  size_t errors = 0;
  bool other = false;
};

std::vector<uint8_t> encoded(xpc_object_t dictionary) {
  auto bytes = wire::encode_packet(wire::PacketKind::Message, false, 0, dictionary);
  check(bytes.ok());
  return std::move(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<bool> oversized;
  for (size_t at = 0; at + 2 <= size && packets.size() < 16;) {
    const uint16_t word = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    at += 2;
    const size_t length = std::min<size_t>(word & 0x7fff, size - at);
    std::vector<uint8_t> packet(data + at, data + at + length);
    at += length;
    const bool big = (word & 0x8000) != 0;
    if (big) packet.insert(packet.begin() + static_cast<ptrdiff_t>(packet.size() / 2), 256 * 1024, 0);
    packets.push_back(std::move(packet));
    oversized.push_back(big);
  }

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
  const int send_buffer = 512 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  auto events = std::make_shared<Events>();
  Object connection = create_socket_connection(fds[0], true);
  xpc_connection_set_event_handler(connection.get(), [events](xpc_object_t event) {
    std::lock_guard<std::mutex> lock(events->mutex);
    if (xpc_get_type(event) == XPC_TYPE_DICTIONARY) {
      events->messages.push_back(encoded(event));
    } else if (event == XPC_ERROR_CONNECTION_INVALID || event == XPC_ERROR_CONNECTION_INTERRUPTED) {
      ++events->errors;
      events->ended.notify_all();
    } else {
      events->other = true;
    }
  });
  xpc_connection_resume(connection.get());
  start_socket_reader(connection.get());

  // An empty packet ends the connection like any packet that does not decode; the kernel may refuse to
  // send one at all, which ends nothing, so none is sent.
  for (const std::vector<uint8_t>& packet : packets) {
    if (packet.empty()) continue;
    if (::send(fds[1], packet.data(), packet.size(), MSG_NOSIGNAL) < 0) break;  // the reader gave up
  }
  ::close(fds[1]);

  std::unique_lock<std::mutex> lock(events->mutex);
  check(events->ended.wait_for(lock, std::chrono::seconds(20), [&] { return events->errors > 0; }));
  check(events->errors == 1 && !events->other);

  // What the packets promise, up to the first one whose reading this harness cannot tell in advance.
  size_t expected = 0;
  bool exact = true;
  for (size_t i = 0; i < packets.size() && exact; ++i) {
    if (packets[i].empty()) continue;
    if (oversized[i]) {
      exact = false;
      break;
    }
    auto packet = wire::decode_packet(packets[i]);
    if (!packet.ok()) break;
    if (packet->kind == wire::PacketKind::Reply) continue;
    check(expected < events->messages.size() && events->messages[expected] == encoded(packet->dictionary.get()));
    ++expected;
  }
  if (exact) {
    check(events->messages.size() == expected);
  } else {
    // Past an oversized packet each packet still delivers one message at most.
    check(events->messages.size() <= packets.size());
  }
  lock.unlock();
  xpc_connection_cancel(connection.get());
  return 0;
}
