// Errors are values: a Result holds either the value or the English message of what went wrong.
// Nothing in the core throws across a module boundary.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pellora {

// The message of a failure. Kept apart from the value type so that Result<std::string> is unambiguous.
struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

// A value or the error E that prevented it. Modules with an error type of their own (the graph
// engine's GraphError) derive their result from this; Result below is the plain-message form.
template <typename T, typename E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  BasicResult(E error) : state_(std::in_place_index<1>, std::move(error)) {}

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
  // the whole loop instead of one inside a result already destroyed.
  T operator*() && { return std::move(value()); }

  const E& error_value() const { assert(!ok()); return std::get<1>(state_); }
  E take_error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Success without a value, or the error E of the failure.
template <typename E>
class [[nodiscard]] BasicStatus {
 public:
  BasicStatus() = default;
  BasicStatus(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error_value() const { assert(!ok()); return *error_; }
  E take_error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

template <typename T>
class [[nodiscard]] Result : public BasicResult<T, Error> {
 public:
  using BasicResult<T, Error>::BasicResult;
  const std::string& error() const { return this->error_value().message; }
};

class [[nodiscard]] Status : public BasicStatus<Error> {
 public:
  using BasicStatus<Error>::BasicStatus;
  static Status success() { return Status(); }
  const std::string& error() const { return this->error_value().message; }
};

}  // namespace pellora

// Returns the failure of a Status- or Result-valued expression from the enclosing function.
#define PELLORA_RETURN_IF_ERROR(expr)                         \
  do {                                                        \
    auto pellora_status_ = (expr);                            \
    if (!pellora_status_.ok()) return std::move(pellora_status_).take_error(); \
  } while (0)
