// The XPC calls the workers and their clients make, with the meanings they rely on: reference-counted
// objects, dictionary messages holding string, uint64, data and bool values, replies, barriers,
// cancellation and per-connection event handlers.
//
// Threading: every connection has its own serial queue. Its event handler and its barrier actions run
// on that queue, one at a time and in order; different connections may run at the same time on
// different threads. Objects are reference counted and may be retained and released on any thread;
// a dictionary must not be changed while another thread reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

struct pellora_xpc_object;
struct pellora_xpc_type;

typedef pellora_xpc_object* xpc_object_t;
// A connection is an object like any other: xpc_get_type, xpc_retain and xpc_release accept it.
typedef pellora_xpc_object* xpc_connection_t;
typedef const pellora_xpc_type* xpc_type_t;

// An event handler receives each incoming message dictionary, or an error object when the connection
// fails. The event is only borrowed for the call: retain it to keep it.
typedef std::function<void(xpc_object_t event)> xpc_handler_t;
// A barrier's action, run on the connection's queue once everything sent before it has been handed over.
typedef std::function<void()> xpc_barrier_t;
// The new-connection handler that the service runtime calls for each accepted peer.
typedef void (*xpc_connection_handler_t)(xpc_connection_t connection);

// Types. xpc_type_get_name gives "dictionary", "string", "uint64", "data", "bool", "connection", "error".
extern const xpc_type_t XPC_TYPE_DICTIONARY;
extern const xpc_type_t XPC_TYPE_STRING;
extern const xpc_type_t XPC_TYPE_UINT64;
extern const xpc_type_t XPC_TYPE_DATA;
extern const xpc_type_t XPC_TYPE_BOOL;
extern const xpc_type_t XPC_TYPE_CONNECTION;
extern const xpc_type_t XPC_TYPE_ERROR;

// The error events a connection delivers. They live for the whole process; retain and release are no-ops.
// INVALID: the connection was cancelled or can never work again (its peer went away for good).
// INTERRUPTED: the peer went away but the connection may be used again.
extern const xpc_object_t XPC_ERROR_CONNECTION_INVALID;
extern const xpc_object_t XPC_ERROR_CONNECTION_INTERRUPTED;

// Null gives null.
xpc_type_t xpc_get_type(xpc_object_t object);
const char* xpc_type_get_name(xpc_type_t type);

// Every create function returns an object with one reference owned by the caller. Null is accepted and
// ignored by both; xpc_retain returns its argument.
xpc_object_t xpc_retain(xpc_object_t object);
void xpc_release(xpc_object_t object);

// Plain values. The getters return 0, false or null when the object is not of their type.
xpc_object_t xpc_string_create(const char* text);
xpc_object_t xpc_uint64_create(uint64_t value);
xpc_object_t xpc_data_create(const void* bytes, size_t length);
xpc_object_t xpc_bool_create(bool value);
const char* xpc_string_get_string_ptr(xpc_object_t string);
uint64_t xpc_uint64_get_value(xpc_object_t number);
const void* xpc_data_get_bytes_ptr(xpc_object_t data);
size_t xpc_data_get_length(xpc_object_t data);
bool xpc_bool_get_value(xpc_object_t boolean);

// Dictionaries: text keys, each holding one value object. Setting a key replaces its value; setting a
// null value removes the key.
xpc_object_t xpc_dictionary_create_empty(void);
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* text);
void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, uint64_t value);
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length);
void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value);
// The getters answer as for a missing key (null, 0, false) when the key holds a value of another type.
// Returned pointers stay valid while the dictionary holds that value.
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key);
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key);
uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key);
// Null when absent; *length (when given) is the byte count, 0 when absent.
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length);
bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key);
size_t xpc_dictionary_get_count(xpc_object_t dictionary);

// A new empty dictionary addressed as the reply to a received message, or null when the message was
// not sent expecting a reply (or is not a received message). It may be called more than once; the
// first reply sent is the one the peer receives. The reply is sent with xpc_connection_send_message.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t original);

// Connections. Events are held back until the first resume. Cancel is final and may be called more
// than once: no message is delivered after it, and the handler of a resumed connection receives
// XPC_ERROR_CONNECTION_INVALID as its last event. Sending on a cancelled connection does nothing.
void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler);
void xpc_connection_resume(xpc_connection_t connection);
void xpc_connection_cancel(xpc_connection_t connection);
// Sends a message, or a reply made by xpc_dictionary_create_reply. The connection keeps its own
// reference; the caller still releases its own.
void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message);
// Runs the action on the connection's queue after every message sent before it has been handed to the
// transport, and after the handler that is running now (if any) has returned.
void xpc_connection_send_barrier(xpc_connection_t connection, xpc_barrier_t action);

namespace pellora::platform::xpc {

// Owns one reference to an object and releases it when it goes.
class Object {
 public:
  Object() = default;
  // Takes over a reference the caller owns (from a create function).
  static Object adopt(xpc_object_t object) { return Object(object); }
  // Takes a reference of its own to a borrowed object.
  static Object retain(xpc_object_t object) { return Object(xpc_retain(object)); }

  Object(const Object& other) : object_(xpc_retain(other.object_)) {}
  Object(Object&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Object& operator=(Object other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Object() { xpc_release(object_); }

  xpc_object_t get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  xpc_object_t release() { return std::exchange(object_, nullptr); }

 private:
  explicit Object(xpc_object_t object) : object_(object) {}
  xpc_object_t object_ = nullptr;
};

// A data value that takes `bytes` over instead of copying them, for a sender that fills a buffer only
// to send it (set it with xpc_dictionary_set_value).
Object create_data_taking(std::vector<uint8_t> bytes);

}  // namespace pellora::platform::xpc
