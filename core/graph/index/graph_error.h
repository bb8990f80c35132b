// The graph engine's error value and the result types that carry it.
//
// Every failure of the engine leaves it as a GraphError, one of two cases:
//   - Sqlite: a database failure, either SQLite's own (its extended result code and message) or
//     one found by our database wrapper (a required row missing, a NULL or mistyped column,
//     a parameter count that does not match); the wrapper's failures carry code 0.
//   - Io: a budget, deadline, limit or policy failure, with a kind and one English text.
// Only the text leaves the engine; the worker's request processor prefixes it by case.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"

namespace pellora::graph {

enum class IoErrorKind {
  kOther,
  kTimedOut,  // only the deadline failure of charge_projection_items
};

class GraphError {
 public:
  enum class Case { kSqlite, kIo };

  // A failure reported by SQLite: its extended result code and its message.
  static GraphError sqlite(int code, std::string message) {
    return GraphError(Case::kSqlite, code, IoErrorKind::kOther, std::move(message));
  }
  // A database failure that the wrapper itself detected (no SQLite result code behind it).
  static GraphError database(std::string message) {
    return GraphError(Case::kSqlite, 0, IoErrorKind::kOther, std::move(message));
  }
  static GraphError io(std::string text) { return io(IoErrorKind::kOther, std::move(text)); }
  static GraphError io(IoErrorKind kind, std::string text) {
    return GraphError(Case::kIo, 0, kind, std::move(text));
  }

  Case error_case() const { return case_; }
  bool is_sqlite() const { return case_ == Case::kSqlite; }
  bool is_io() const { return case_ == Case::kIo; }
  // SQLite's extended result code of a Sqlite error; 0 for a wrapper failure and for Io errors.
  int sqlite_code() const { return sqlite_code_; }
  // Meaningful for Io errors only.
  IoErrorKind io_kind() const { return kind_; }
  // The database error's description (Sqlite) or the budget/policy text (Io).
  const std::string& message() const { return message_; }

 private:
  GraphError(Case c, int code, IoErrorKind kind, std::string message)
      : case_(c), sqlite_code_(code), kind_(kind), message_(std::move(message)) {}

  Case case_;
  int sqlite_code_;
  IoErrorKind kind_;
  std::string message_;
};

// A value or the GraphError that prevented it; PELLORA_RETURN_IF_ERROR works with both.
template <typename T>
class [[nodiscard]] GraphResult : public BasicResult<T, GraphError> {
 public:
  using BasicResult<T, GraphError>::BasicResult;
  const GraphError& error() const { return this->error_value(); }
};

// Success without a value, or the GraphError of the failure.
class [[nodiscard]] GraphStatus : public BasicStatus<GraphError> {
 public:
  using BasicStatus<GraphError>::BasicStatus;
  const GraphError& error() const { return this->error_value(); }
};

}  // namespace pellora::graph
