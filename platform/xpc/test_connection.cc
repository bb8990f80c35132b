/*
 * Gives tests connections whose transport is a RecordingTransport, so the test can act as the
 * peer. deliver_test_event copies a dictionary event, stamps the copy with a fresh reply id when a
 * reply is expected, and passes it to the connection's deliver. Everything the connection then
 * sends, posts as a barrier or cancels is stored in the recorder under the recorder's mutex.
 * test_connection_sends and test_connection_cancelled find the recorder again through a
 * dynamic_cast on the transport. For any other object they answer empty or false.
 */
#include "platform/xpc/test_connection.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/xpc/object_internal.h"

namespace pellora::platform::xpc {
namespace {

using internal::ConnectionObject;
using internal::DictionaryObject;

class RecordingTransport final : public internal::Transport {
 public:
  void send(Object message, std::optional<uint64_t> in_reply_to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A peer takes the first reply to each message only, as the platform routes it.
    if (in_reply_to) {
      if (!answered_.insert(*in_reply_to).second) return;
      sends_.push_back({TestSend::Kind::Reply, std::move(message)});
    } else {
      sends_.push_back({TestSend::Kind::Message, std::move(message)});
    }
  }
  void barrier_posted() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A barrier carries no object; its place in sends_ shows where it fell among the messages and
    // replies.
    sends_.push_back({TestSend::Kind::Barrier, Object()});
  }
  void cancelled() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }

  std::vector<TestSend> sends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
  }
  bool was_cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }
  uint64_t next_message_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pre-increment, so the first id handed out is 1 and each later one is one higher.
    return ++last_message_id_;
  }

 private:
  std::mutex mutex_;
  std::vector<TestSend> sends_;
  std::set<uint64_t> answered_;
  bool cancelled_ = false;
  uint64_t last_message_id_ = 0;
};

RecordingTransport* recorder(xpc_connection_t connection) {
  ConnectionObject* c = internal::as_connection(connection);
  // dynamic_cast yields null when the transport is of another kind, so only connections made by
  // create_test_connection have a recorder.
  return c == nullptr ? nullptr : dynamic_cast<RecordingTransport*>(c->transport.get());
}

}  // namespace

Object create_test_connection() {
  return Object::adopt(new ConnectionObject(std::make_unique<RecordingTransport>()));
}

void deliver_test_event(xpc_connection_t connection, xpc_object_t event, bool expects_reply) {
  ConnectionObject* c = internal::as_connection(connection);
  RecordingTransport* r = recorder(connection);
  if (c == nullptr || r == nullptr) return;
  Object received = Object::retain(event);
  if (const DictionaryObject* d = internal::as_dictionary(event)) {
    // The copy keeps the test's own dictionary untouched by the reply id and by the handler;
    // copy_dictionary copies nested dictionaries and shares other values.
    received = internal::copy_dictionary(*d);
    // Only the copy gets the id, so xpc_dictionary_create_reply works on what the handler receives
    // and returns null when expects_reply was false.
    if (expects_reply) internal::as_dictionary(received.get())->reply_id = r->next_message_id();
  }
  // A non-dictionary event, such as an error object, goes through as the same object with one more
  // reference.
  c->deliver(std::move(received));
}

std::vector<TestSend> test_connection_sends(xpc_connection_t connection) {
  RecordingTransport* r = recorder(connection);
  return r == nullptr ? std::vector<TestSend>() : r->sends();
}

bool test_connection_cancelled(xpc_connection_t connection) {
  RecordingTransport* r = recorder(connection);
  return r != nullptr && r->was_cancelled();
}

bool test_connection_resumed(xpc_connection_t connection) {
  ConnectionObject* c = internal::as_connection(connection);
  if (c == nullptr) return false;
  std::lock_guard<std::mutex> lock(c->mutex);
  return c->resumed;
}

}  // namespace pellora::platform::xpc
