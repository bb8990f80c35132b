// The stand-in's object model behind the C-style calls: shared by the calls themselves, the in-process
// test connection and the transports.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/xpc.h"

struct pellora_xpc_type {
  const char* name;
};

struct pellora_xpc_object {
  explicit pellora_xpc_object(xpc_type_t object_type, bool immortal = false)
      : type(object_type), immortal(immortal) {}
  virtual ~pellora_xpc_object() = default;

  const xpc_type_t type;
  const bool immortal;
  std::atomic<uint64_t> references{1};
};

namespace pellora::platform::xpc::internal {

struct StringObject final : pellora_xpc_object {
  explicit StringObject(std::string v) : pellora_xpc_object(XPC_TYPE_STRING), value(std::move(v)) {}
  const std::string value;
};

struct Uint64Object final : pellora_xpc_object {
  explicit Uint64Object(uint64_t v) : pellora_xpc_object(XPC_TYPE_UINT64), value(v) {}
  const uint64_t value;
};

// Bytes of its own, or a view into bytes it keeps alive (a received packet's, so that a chunk is not
// copied out of the packet it came in).
struct DataObject final : pellora_xpc_object {
  explicit DataObject(std::vector<uint8_t> v)
      : pellora_xpc_object(XPC_TYPE_DATA), own(std::move(v)), bytes(own.data()), length(own.size()) {}
  DataObject(std::shared_ptr<const void> keep, const uint8_t* view, size_t view_length)
      : pellora_xpc_object(XPC_TYPE_DATA), keeper(std::move(keep)), bytes(view), length(view_length) {}
  const std::vector<uint8_t> own;
  const std::shared_ptr<const void> keeper;
  const uint8_t* const bytes;
  const size_t length;
};

struct BoolObject final : pellora_xpc_object {
  explicit BoolObject(bool v) : pellora_xpc_object(XPC_TYPE_BOOL), value(v) {}
  const bool value;
};

struct ErrorObject final : pellora_xpc_object {
  explicit ErrorObject(const char* d) : pellora_xpc_object(XPC_TYPE_ERROR, true), description(d) {}
  const char* const description;
};

struct DictionaryObject final : pellora_xpc_object {
  DictionaryObject() : pellora_xpc_object(XPC_TYPE_DICTIONARY) {}
  std::map<std::string, Object> entries;
  // On a received message that may be answered: the number its reply must carry.
  std::optional<uint64_t> reply_id;
  // On a reply: the number of the message it answers.
  std::optional<uint64_t> in_reply_to;
};

// A copy as the peer receives it: the entries (nested dictionaries copied too), no reply addressing.
Object copy_dictionary(const DictionaryObject& dictionary);

DictionaryObject* as_dictionary(xpc_object_t object);

// Runs posted tasks one at a time in posting order. The thread that posts into an idle, resumed queue
// runs the tasks until the queue is empty; a task posted while another runs waits its turn.
class SerialQueue {
 public:
  void post(std::function<void()> task);
  // A suspended queue keeps its tasks until resume.
  void resume();

 private:
  void drain(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool suspended_ = true;
};

// Where a connection's outgoing traffic goes.
class Transport {
 public:
  virtual ~Transport() = default;
  // A message or reply dictionary, already copied; in_reply_to is set for a reply.
  virtual void send(Object message, std::optional<uint64_t> in_reply_to) = 0;
  // A barrier was posted at this point of the outgoing traffic.
  virtual void barrier_posted() {}
  virtual void cancelled() {}
};

struct ConnectionObject final : pellora_xpc_object {
  explicit ConnectionObject(std::unique_ptr<Transport> t)
      : pellora_xpc_object(XPC_TYPE_CONNECTION), transport(std::move(t)) {}

  // Delivers an incoming event on the connection's queue.
  void deliver(Object event);

  std::mutex mutex;
  xpc_handler_t handler;
  bool resumed = false;
  bool cancelled = false;
  SerialQueue queue;
  const std::unique_ptr<Transport> transport;
};

ConnectionObject* as_connection(xpc_object_t object);

}  // namespace pellora::platform::xpc::internal
