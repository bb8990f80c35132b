// Errors are values: a Result holds either the value or the English message of what went wrong.
// Nothing in the core throws across a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace pellora {

// The message of a failure. Kept apart from the value type so that Result<std::string> is unambiguous.
struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Callers check ok() first; these assert in debug builds.
  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // By value on a temporary, so that `for (auto& x : *make_result())` iterates a value that lives for
  // the whole loop instead of one inside a Result already destroyed.
  T operator*() && { return std::move(value()); }

  const std::string& error() const { assert(!ok()); return std::get<1>(state_).message; }
  Error take_error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// Success without a value, or the message of the failure.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : failed_(true), message_(std::move(error.message)) {}
  static Status success() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return message_; }
  Error take_error() && { assert(failed_); return Error{std::move(message_)}; }

 private:
  bool failed_ = false;
  std::string message_;
};

}  // namespace pellora

// Returns the failure of a Status- or Result-valued expression from the enclosing function.
#define PELLORA_RETURN_IF_ERROR(expr)                         \
  do {                                                        \
    auto pellora_status_ = (expr);                            \
    if (!pellora_status_.ok()) return std::move(pellora_status_).take_error(); \
  } while (0)
