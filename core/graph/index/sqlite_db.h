// A small owning wrapper over SQLite's C interface for the graph engine: one connection, its
// prepared statements, parameter binding, stepping and typed column reads. Every failure comes
// back as a Sqlite GraphError: SQLite's own code and message, or the wrapper's description of a
// missing row, a NULL or mistyped column, or a parameter count that does not match.
//
// Neither type is thread-safe; the engine uses one connection on one thread. A statement must
// not outlive the connection that prepared it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_error.h"

namespace pellora::graph {

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  int parameter_count() const;
  int column_count() const;

  // Positional binds (1-based, as in "?1"). Texts are copied by SQLite, unless borrowed.
  GraphStatus bind_text(int index, std::string_view text);
  // From now on texts are bound without a copy: each must stay alive and unchanged until the
  // statement is bound again or dropped, and the statement must not be stepped again unbound.
  void borrow_texts() { borrow_texts_ = true; }
  GraphStatus bind_int64(int index, int64_t value);
  GraphStatus bind_null(int index);

  // Resets the statement, then binds every parameter in order: texts (std::string,
  // std::string_view, const char*), integers, std::nullopt, or std::optional of those (empty binds
  // NULL). The number of arguments must equal the statement's parameter count.
  template <typename... Args>
  GraphStatus bind_all(const Args&... args);

  // Advances the statement: true when a row is ready, false when it has finished.
  GraphResult<bool> step();
  // Steps to the end, ignoring any rows, then resets the statement.
  GraphStatus run();
  // Reads column 0 of the first row as a signed 64-bit integer, then resets the statement.
  // No row at all is a database error ("query returned no rows").
  GraphResult<int64_t> query_single_int64();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  // Column reads of the current row (0-based). A NULL or a value of another storage class is a
  // database error; the optional forms accept NULL.
  bool column_is_null(int column) const;
  GraphResult<std::string> column_text(int column) const;
  GraphResult<std::optional<std::string>> column_optional_text(int column) const;
  GraphResult<int64_t> column_int64(int column) const;
  GraphResult<std::optional<int64_t>> column_optional_int64(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  GraphError error_from(int rc) const;
  GraphStatus check_column(int column) const;
  GraphStatus check_bind(int rc) const;

  GraphStatus bind_value(int index, std::string_view text) { return bind_text(index, text); }
  GraphStatus bind_value(int index, const std::string& text) { return bind_text(index, text); }
  GraphStatus bind_value(int index, const char* text) { return bind_text(index, text); }
  GraphStatus bind_value(int index, std::nullopt_t) { return bind_null(index); }
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  GraphStatus bind_value(int index, T value) {
    static_assert(!std::is_same_v<T, bool>, "bind booleans as 0 or 1 explicitly");
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) {
        return GraphError::database("integer parameter out of range");
      }
    }
    return bind_int64(index, static_cast<int64_t>(value));
  }
  template <typename T>
  GraphStatus bind_value(int index, const std::optional<T>& value) {
    if (!value.has_value()) return bind_null(index);
    return bind_value(index, *value);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool borrow_texts_ = false;
};

class SqliteConnection {
 public:
  // Opens `name` with SQLite's open flags and sets the busy timeout. A failure leaves no handle.
  static GraphResult<SqliteConnection> open(const std::string& name, int flags,
                                            int busy_timeout_ms);

  SqliteConnection() = default;
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs every statement of `sql` in order, without parameters; rows they return are ignored.
  GraphStatus execute_batch(std::string_view sql);
  // Prepares exactly one statement (trailing white space and semicolons are allowed).
  GraphResult<SqliteStatement> prepare(std::string_view sql);

  // One-off forms of prepare, bind_all and run / query_single_int64.
  template <typename... Args>
  GraphStatus execute(std::string_view sql, const Args&... args);
  template <typename... Args>
  GraphResult<int64_t> query_single_int64(std::string_view sql, const Args&... args);

  int64_t last_insert_rowid() const;
  int64_t changes() const;

  // Calls graph_progress_handler with `deadline` every `period` virtual-machine steps of any
  // statement of this connection, until the connection closes or another deadline replaces it.
  void install_progress_deadline(int period, MonotonicInstant deadline);
  // Takes the installed deadline's callback off the connection, and puts it back as it was.
  void pause_progress_deadline();
  void resume_progress_deadline();

  // SQLite's current error on this connection, as a Sqlite GraphError.
  GraphError last_error() const;

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  // The progress callback's own copy of its deadline; its address must not change while SQLite
  // holds it, so it lives on the heap.
  std::unique_ptr<MonotonicInstant> progress_deadline_;
  int progress_period_ = 0;
};

template <typename... Args>
GraphStatus SqliteStatement::bind_all(const Args&... args) {
  reset();
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) return error_from(SQLITE_ERROR);
  constexpr int given = static_cast<int>(sizeof...(Args));
  if (given != parameter_count()) {
    return GraphError::database("statement expects " + std::to_string(parameter_count()) +
                                " parameters, got " + std::to_string(given));
  }
  int index = 0;
  GraphStatus status;
  // Stops at the first failed bind.
  ((status.ok() ? (status = bind_value(++index, args), 0) : 0), ...);
  return status;
}

template <typename... Args>
GraphStatus SqliteConnection::execute(std::string_view sql, const Args&... args) {
  GraphResult<SqliteStatement> stmt = prepare(sql);
  if (!stmt.ok()) return std::move(stmt).take_error();
  if (GraphStatus bound = stmt->bind_all(args...); !bound.ok()) return bound;
  return stmt->run();
}

template <typename... Args>
GraphResult<int64_t> SqliteConnection::query_single_int64(std::string_view sql,
                                                          const Args&... args) {
  GraphResult<SqliteStatement> stmt = prepare(sql);
  if (!stmt.ok()) return std::move(stmt).take_error();
  if (GraphStatus bound = stmt->bind_all(args...); !bound.ok()) return std::move(bound).take_error();
  return stmt->query_single_int64();
}

}  // namespace pellora::graph
