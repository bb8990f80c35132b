/*
 * Implements the C-style object API over the reference-counted objects of object_internal.h. Each
 * type constant is the address of one static descriptor, so xpc_get_type, value_of and the as_
 * helpers check types by comparing pointers. Setters wrap a value in an Object, adopting new ones
 * and retaining given ones, and hand it to set_entry. A connection passes sends to its transport.
 * It runs handler calls and barriers through its SerialQueue, which holds tasks while suspended
 * and runs them on whichever thread posts or resumes. Cancel sets a flag under the connection's
 * mutex that deliver and its queued tasks check.
 */
#include "platform/xpc/xpc.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/xpc/object_internal.h"

namespace {

// Only the addresses matter for type checks; the names are what xpc_type_get_name returns.
const pellora_xpc_type kDictionary{"dictionary"};
const pellora_xpc_type kString{"string"};
const pellora_xpc_type kUint64{"uint64"};
const pellora_xpc_type kData{"data"};
const pellora_xpc_type kBool{"bool"};
const pellora_xpc_type kConnection{"connection"};
const pellora_xpc_type kError{"error"};

}  // namespace

const xpc_type_t XPC_TYPE_DICTIONARY = &kDictionary;
const xpc_type_t XPC_TYPE_STRING = &kString;
const xpc_type_t XPC_TYPE_UINT64 = &kUint64;
const xpc_type_t XPC_TYPE_DATA = &kData;
const xpc_type_t XPC_TYPE_BOOL = &kBool;
const xpc_type_t XPC_TYPE_CONNECTION = &kConnection;
const xpc_type_t XPC_TYPE_ERROR = &kError;

namespace {

using pellora::platform::xpc::Object;
using namespace pellora::platform::xpc::internal;

// Built on first use so that the type constants above are in place whatever the order of start-up; in
// static storage, so that a program whose memory has run out by then still starts (and can say so), and
// never destroyed, since threads may still hand them out while the program exits.
template <const char* kDescription>
ErrorObject* immortal_error() {
  alignas(ErrorObject) static unsigned char storage[sizeof(ErrorObject)];
  // The function-local static is initialised once, even under concurrent first calls. Placement
  // new into static storage means no destructor is ever registered for it.
  static ErrorObject* const error = new (storage) ErrorObject(kDescription);
  return error;
}
// Each description is a distinct array, so each instantiation of immortal_error keeps its own
// object.
constexpr char kConnectionInvalid[] = "Connection invalid";
constexpr char kConnectionInterrupted[] = "Connection interrupted";
ErrorObject* connection_invalid() { return immortal_error<kConnectionInvalid>(); }
ErrorObject* connection_interrupted() { return immortal_error<kConnectionInterrupted>(); }

template <typename T>
const T* value_of(xpc_object_t object, xpc_type_t type) {
  // Null or another type gives null, which each getter turns into its empty result: nullptr, 0 or
  // false.
  if (object == nullptr || object->type != type) return nullptr;
  return static_cast<const T*>(object);
}

void set_entry(xpc_object_t dictionary, const char* key, Object value) {
  DictionaryObject* d = as_dictionary(dictionary);
  if (d == nullptr || key == nullptr) return;
  // A null value removes the key instead of storing null. This happens, for example, when
  // xpc_dictionary_set_string is given null text and xpc_string_create refuses it.
  if (!value) {
    d->entries.erase(key);
  } else {
    // Replaces any value already under the key, so a key appears at most once.
    d->entries.insert_or_assign(key, std::move(value));
  }
}

// A distinct address for present but empty data, so that "no data" and "0 bytes" stay apart.
const uint8_t kNoBytes = 0;

}  // namespace

const xpc_object_t XPC_ERROR_CONNECTION_INVALID = connection_invalid();
const xpc_object_t XPC_ERROR_CONNECTION_INTERRUPTED = connection_interrupted();

xpc_type_t xpc_get_type(xpc_object_t object) { return object == nullptr ? nullptr : object->type; }

const char* xpc_type_get_name(xpc_type_t type) { return type == nullptr ? nullptr : type->name; }

xpc_object_t xpc_retain(xpc_object_t object) {
  // Relaxed ordering is enough for an increment: the caller already holds a reference, so the
  // object cannot be deleted meanwhile.
  if (object != nullptr && !object->immortal) object->references.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void xpc_release(xpc_object_t object) {
  if (object == nullptr || object->immortal) return;
  // Deletes only when this call took the count from 1 to 0. acq_rel makes writes made through
  // other references visible to the deleting thread.
  if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

xpc_object_t xpc_string_create(const char* text) {
  return text == nullptr ? nullptr : new StringObject(text);
}
xpc_object_t xpc_uint64_create(uint64_t value) { return new Uint64Object(value); }
xpc_object_t xpc_data_create(const void* bytes, size_t length) {
  // Null bytes are accepted only with length 0, which gives empty data.
  if (bytes == nullptr && length != 0) return nullptr;
  const auto* first = static_cast<const uint8_t*>(bytes);
  return new DataObject(length == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(first, first + length));
}
xpc_object_t xpc_bool_create(bool value) { return new BoolObject(value); }

const char* xpc_string_get_string_ptr(xpc_object_t string) {
  const auto* s = value_of<StringObject>(string, XPC_TYPE_STRING);
  return s == nullptr ? nullptr : s->value.c_str();
}
uint64_t xpc_uint64_get_value(xpc_object_t number) {
  const auto* n = value_of<Uint64Object>(number, XPC_TYPE_UINT64);
  return n == nullptr ? 0 : n->value;
}
const void* xpc_data_get_bytes_ptr(xpc_object_t data) {
  const auto* d = value_of<DataObject>(data, XPC_TYPE_DATA);
  if (d == nullptr) return nullptr;
  return d->length == 0 ? &kNoBytes : d->bytes;
}
size_t xpc_data_get_length(xpc_object_t data) {
  const auto* d = value_of<DataObject>(data, XPC_TYPE_DATA);
  return d == nullptr ? 0 : d->length;
}
bool xpc_bool_get_value(xpc_object_t boolean) {
  const auto* b = value_of<BoolObject>(boolean, XPC_TYPE_BOOL);
  return b != nullptr && b->value;
}

xpc_object_t xpc_dictionary_create_empty(void) { return new DictionaryObject(); }

void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value) {
  set_entry(dictionary, key, Object::retain(value));
}
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* text) {
  set_entry(dictionary, key, Object::adopt(xpc_string_create(text)));
}
void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, uint64_t value) {
  set_entry(dictionary, key, Object::adopt(xpc_uint64_create(value)));
}
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length) {
  set_entry(dictionary, key, Object::adopt(xpc_data_create(bytes, length)));
}
void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value) {
  set_entry(dictionary, key, Object::adopt(xpc_bool_create(value)));
}

xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key) {
  const DictionaryObject* d = as_dictionary(dictionary);
  if (d == nullptr || key == nullptr) return nullptr;
  auto it = d->entries.find(key);
  // No reference is added: the object stays valid only while the entry stays in the dictionary.
  return it == d->entries.end() ? nullptr : it->second.get();
}
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key) {
  return xpc_string_get_string_ptr(xpc_dictionary_get_value(dictionary, key));
}
uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key) {
  return xpc_uint64_get_value(xpc_dictionary_get_value(dictionary, key));
}
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length) {
  xpc_object_t value = xpc_dictionary_get_value(dictionary, key);
  // On a missing key or a non-data value the length is set to 0 and the pointer is null, so
  // callers tell absence by the pointer and not by the length.
  if (length != nullptr) *length = xpc_data_get_length(value);
  return xpc_data_get_bytes_ptr(value);
}
bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key) {
  return xpc_bool_get_value(xpc_dictionary_get_value(dictionary, key));
}
size_t xpc_dictionary_get_count(xpc_object_t dictionary) {
  const DictionaryObject* d = as_dictionary(dictionary);
  return d == nullptr ? 0 : d->entries.size();
}

xpc_object_t xpc_dictionary_create_reply(xpc_object_t original) {
  const DictionaryObject* d = as_dictionary(original);
  // Only a received message stamped with a reply id can be answered. The reply carries that id in
  // in_reply_to, which xpc_connection_send_message hands to the transport.
  if (d == nullptr || !d->reply_id) return nullptr;
  auto* reply = new DictionaryObject();
  reply->in_reply_to = d->reply_id;
  return reply;
}

void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler) {
  ConnectionObject* c = as_connection(connection);
  if (c == nullptr) return;
  std::lock_guard<std::mutex> lock(c->mutex);
  // Queued deliveries read the handler when they run, so they use whichever handler is set at that
  // moment.
  c->handler = std::move(handler);
}

void xpc_connection_resume(xpc_connection_t connection) {
  ConnectionObject* c = as_connection(connection);
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // A second resume returns here and does nothing.
    if (c->resumed) return;
    c->resumed = true;
  }
  // Called outside the connection's mutex because draining runs handler tasks on this thread, and
  // those tasks lock the same mutex.
  c->queue.resume();
}

void xpc_connection_cancel(xpc_connection_t connection) {
  ConnectionObject* c = as_connection(connection);
  if (c == nullptr) return;
  bool deliver_invalid;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->cancelled) return;
    c->cancelled = true;
    // As in deliver, the final error is posted only to a resumed queue. Otherwise it would wait
    // for good and keep the connection alive.
    deliver_invalid = c->resumed;
  }
  c->transport->cancelled();
  if (!deliver_invalid) return;
  // The extra reference keeps the connection alive until the queued task runs, even if the caller
  // releases it right after cancelling.
  Object keep = Object::retain(connection);
  // Unlike deliver's tasks, this one does not check cancelled, so the handler still sees
  // XPC_ERROR_CONNECTION_INVALID.
  c->queue.post([c, keep] {
    xpc_handler_t handler;
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      handler = c->handler;
    }
    if (handler) handler(XPC_ERROR_CONNECTION_INVALID);
  });
}

void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message) {
  ConnectionObject* c = as_connection(connection);
  const DictionaryObject* d = as_dictionary(message);
  if (c == nullptr || d == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // After a cancel, sends are dropped without telling the caller.
    if (c->cancelled) return;
  }
  // Copied now, as the platform serialises a message when it is sent: later changes do not travel.
  c->transport->send(copy_dictionary(*d), d->in_reply_to);
}

void xpc_connection_send_barrier(xpc_connection_t connection, xpc_barrier_t action) {
  ConnectionObject* c = as_connection(connection);
  if (c == nullptr || !action) return;
  // The transport hears of the barrier when it is posted, in order with sends. The action runs
  // only once the queue reaches it, after every task posted before it.
  c->transport->barrier_posted();
  Object keep = Object::retain(connection);
  c->queue.post([keep, action = std::move(action)] { action(); });
}

namespace pellora::platform::xpc {

Object create_data_taking(std::vector<uint8_t> bytes) { return Object::adopt(new DataObject(std::move(bytes))); }

}  // namespace pellora::platform::xpc

namespace pellora::platform::xpc::internal {

DictionaryObject* as_dictionary(xpc_object_t object) {
  if (object == nullptr || object->type != XPC_TYPE_DICTIONARY) return nullptr;
  return static_cast<DictionaryObject*>(object);
}

ConnectionObject* as_connection(xpc_object_t object) {
  if (object == nullptr || object->type != XPC_TYPE_CONNECTION) return nullptr;
  return static_cast<ConnectionObject*>(object);
}

Object copy_dictionary(const DictionaryObject& dictionary) {
  auto* copy = new DictionaryObject();
  for (const auto& [key, value] : dictionary.entries) {
    // Nested dictionaries are copied level by level; every other value is shared with the
    // original.
    if (const DictionaryObject* nested = as_dictionary(value.get())) {
      copy->entries.emplace(key, copy_dictionary(*nested));
    } else {
      copy->entries.emplace(key, value);
    }
  }
  return Object::adopt(copy);
}

void SerialQueue::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  // When the queue is idle and not suspended, the task runs at once on the posting thread.
  // Otherwise it waits for the drain already running, or for a resume.
  drain(lock);
}

void SerialQueue::resume() {
  std::unique_lock<std::mutex> lock(mutex_);
  suspended_ = false;
  drain(lock);
}

void SerialQueue::drain(std::unique_lock<std::mutex>& lock) {
  // running_ keeps a second drain from starting when a task posts, whether on the same thread or
  // another. The running drain picks the new task up, so tasks run one at a time and in order.
  if (running_ || suspended_) return;
  running_ = true;
  while (!tasks_.empty()) {
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // The lock is released while the task runs so that the task can post without deadlocking.
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The queue stays usable for whoever posts next; the failure is the poster's to handle.
      lock.lock();
      running_ = false;
      throw;
    }
    lock.lock();
  }
  running_ = false;
}

void ConnectionObject::deliver(Object event) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Dropped now rather than when it would run: in the queue of a connection that was cancelled
    // before it was ever resumed, the task would wait for good and keep the connection alive with it.
    if (cancelled) return;
  }
  // The reference keeps this object alive inside the queued task even after every outside
  // reference is released.
  Object keep = Object::retain(this);
  queue.post([this, keep, event = std::move(event)] {
    xpc_handler_t current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Nothing arrives after a cancel except the final error the cancel itself posted.
      if (cancelled) return;
      current = handler;
    }
    // The handler runs outside the mutex, so it can call connection functions that lock it.
    if (current) current(event.get());
  });
}

}  // namespace pellora::platform::xpc::internal
