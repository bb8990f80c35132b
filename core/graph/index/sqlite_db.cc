/*
 * Implements the SQLite wrapper. A connection opens one handle, runs batches and prepares
 * statements that share its raw pointer. Each statement binds, steps and reads typed columns.
 * Every failing SQLite result becomes a GraphError through error_of, except out-of-memory codes,
 * which leave as std::bad_alloc. Statements hold the handle without owning it; close uses
 * sqlite3_close_v2, so an unfinalized statement defers the real close. The progress deadline lives
 * on the heap and SQLite holds its address; pause and resume switch the handler off and on without
 * touching that copy.
 */
#include "core/graph/index/sqlite_db.h"

#include <climits>
#include <new>
#include <utility>

namespace pellora::graph {
namespace {

// SQLite running out of memory is no database failure: it leaves as std::bad_alloc, as every other
// allocation failure of the engine does, so that whoever runs the request tells it apart.
void throw_if_out_of_memory(int code) {
  // The low byte of an extended code is its primary code, which catches every NOMEM variant;
  // SQLITE_IOERR_NOMEM has IOERR as its primary code, so it is tested on its own.
  if ((code & 0xff) == SQLITE_NOMEM || code == SQLITE_IOERR_NOMEM) throw std::bad_alloc();
}

GraphError error_of(sqlite3* db, int rc) {
  throw_if_out_of_memory(rc);
  // Prefers the connection's own extended code and message, since rc may be only a primary code or
  // the SQLITE_ERROR placeholder passed by last_error. Without a handle, or when the handle
  // reports SQLITE_OK, it falls back to rc and SQLite's generic text for it.
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db);
    throw_if_out_of_memory(code);
    return GraphError::sqlite(code, sqlite3_errmsg(db));
  }
  return GraphError::sqlite(rc, sqlite3_errstr(rc));
}

// True for an empty range too. Comments are not separators here, so in prepare "SELECT 1; -- x"
// counts as more than one statement, while "SELECT 1;  " passes.
bool only_separators(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    const char c = *p;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != ';') {
      return false;
    }
  }
  return true;
}

int progress_callback(void* context) {
  // A nonzero return makes SQLite interrupt the running statement, so a true from
  // graph_progress_handler aborts it and its step fails. context is the heap copy owned by
  // progress_deadline_.
  return graph_progress_handler(*static_cast<const MonotonicInstant*>(context)) ? 1 : 0;
}

}  // namespace

// ---- SqliteStatement ----

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      borrow_texts_(other.borrow_texts_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // Only the own statement is finalized; db_ is never closed here because a statement does not
    // own its connection.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    borrow_texts_ = other.borrow_texts_;
  }
  return *this;
}

// sqlite3_finalize treats a null statement as a no-op, so a default or moved-from statement needs
// no check.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

GraphError SqliteStatement::error_from(int rc) const { return error_of(db_, rc); }

GraphStatus SqliteStatement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return error_from(rc);
  return {};
}

GraphStatus SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL; an empty view (which may have no data pointer) is still
  // the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_STATIC makes SQLite use the caller's bytes in place, which is why borrowed texts must
  // outlive the binding; SQLITE_TRANSIENT makes SQLite copy them before the call returns.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(),
                                        borrow_texts_ ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8));
}

GraphStatus SqliteStatement::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

GraphStatus SqliteStatement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

GraphResult<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured before the reset, so it describes the failing step; the reset then
  // leaves the statement ready to be bound and stepped again.
  GraphError error = error_from(rc);
  sqlite3_reset(stmt_);
  return error;
}

GraphStatus SqliteStatement::run() {
  for (;;) {
    GraphResult<bool> row = step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) break;
  }
  // Only the success path resets here, because a failed step has already reset the statement.
  reset();
  return {};
}

GraphResult<int64_t> SqliteStatement::query_single_int64() {
  GraphResult<bool> row = step();
  if (!row.ok()) return std::move(row).take_error();
  if (!*row) {
    reset();
    return GraphError::database("query returned no rows");
  }
  GraphResult<int64_t> value = column_int64(0);
  // Resetting after the first row drops any further rows unread, and it also runs when the column
  // read failed.
  reset();
  return value;
}

void SqliteStatement::reset() { sqlite3_reset(stmt_); }

GraphStatus SqliteStatement::check_column(int column) const {
  // column_count is 0 for a statement that returns no data, so every index is out of range there.
  if (column < 0 || column >= column_count()) {
    return GraphError::database("column index " + std::to_string(column) + " out of range");
  }
  return {};
}

bool SqliteStatement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

GraphResult<std::optional<std::string>> SqliteStatement::column_optional_text(int column) const {
  if (GraphStatus in_range = check_column(column); !in_range.ok()) {
    return std::move(in_range).take_error();
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  // Storage classes are checked, not converted: an INTEGER read as text is an error, not its
  // decimal string.
  if (type != SQLITE_TEXT) {
    return GraphError::database("column " + std::to_string(column) + " is not text");
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is read after sqlite3_column_text, the order SQLite requires to get the byte count
  // of that text.
  const int length = sqlite3_column_bytes(stmt_, column);
  // error_from(SQLITE_NOMEM) never returns, because throw_if_out_of_memory throws std::bad_alloc
  // first.
  if (text == nullptr) {
    // A TEXT value whose conversion failed: SQLite ran out of memory.
    return error_from(SQLITE_NOMEM);
  }
  // The length is in bytes, so embedded NUL bytes are kept.
  return std::optional<std::string>(std::string(text, static_cast<size_t>(length)));
}

GraphResult<std::string> SqliteStatement::column_text(int column) const {
  GraphResult<std::optional<std::string>> text = column_optional_text(column);
  if (!text.ok()) return std::move(text).take_error();
  if (!text->has_value()) {
    return GraphError::database("column " + std::to_string(column) + " is NULL");
  }
  return std::move(**text);
}

GraphResult<std::optional<int64_t>> SqliteStatement::column_optional_int64(int column) const {
  if (GraphStatus in_range = check_column(column); !in_range.ok()) {
    return std::move(in_range).take_error();
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<int64_t>();
  // A REAL such as 2.0 is refused as well.
  if (type != SQLITE_INTEGER) {
    return GraphError::database("column " + std::to_string(column) + " is not an integer");
  }
  return std::optional<int64_t>(sqlite3_column_int64(stmt_, column));
}

GraphResult<int64_t> SqliteStatement::column_int64(int column) const {
  GraphResult<std::optional<int64_t>> value = column_optional_int64(column);
  if (!value.ok()) return std::move(value).take_error();
  if (!value->has_value()) {
    return GraphError::database("column " + std::to_string(column) + " is NULL");
  }
  return **value;
}

// ---- SqliteConnection ----

GraphResult<SqliteConnection> SqliteConnection::open(const std::string& name, int flags,
                                                     int busy_timeout_ms) {
  // Nothing here reads SQLite's memory statistics, and keeping them takes a process-wide lock on
  // every allocation. The setting only takes before SQLite's first use; later it is refused, harmlessly.
  static const int memstatus_off [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  // On failure SQLite may still hand back a handle that must be closed; a null handle is left only
  // when it could not allocate one.
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // Wrapped at once so that every failure below closes the handle.
  SqliteConnection connection(db);
  if (rc != SQLITE_OK) {
    // With no handle, error_of takes the text from sqlite3_errstr(rc), and a NOMEM rc becomes
    // std::bad_alloc.
    if (db == nullptr) return error_of(nullptr, rc);
    return connection.last_error();
  }
  // API calls then return detailed codes, such as SQLITE_CONSTRAINT_UNIQUE instead of
  // SQLITE_CONSTRAINT, which the low-byte test in throw_if_out_of_memory still recognizes.
  sqlite3_extended_result_codes(db, 1);
  // While another connection holds a lock, SQLite retries for up to busy_timeout_ms before failing
  // with SQLITE_BUSY.
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return connection.last_error();
  return connection;
}

// The deadline moves as a unique_ptr, so the address SQLite holds stays valid, and the handler
// registration travels with db_.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      progress_deadline_(std::move(other.progress_deadline_)),
      progress_period_(other.progress_period_) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    progress_deadline_ = std::move(other.progress_deadline_);
    progress_period_ = other.progress_period_;
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() {
  if (db_ != nullptr) {
    // v2 defers the close until every statement is finalized, so a stray statement cannot
    // keep a dangling handle.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  // Freed only after the handle is closed, so the handler's context outlives its registration.
  progress_deadline_.reset();
}

GraphError SqliteConnection::last_error() const { return error_of(db_, SQLITE_ERROR); }

GraphStatus SqliteConnection::execute_batch(std::string_view sql) {
  // SQLite takes the length as an int, so a longer text is refused before any statement runs.
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    return GraphError::sqlite(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  const char* cursor = sql.data();
  const char* const end = sql.data() + sql.size();
  // An empty text runs nothing and succeeds without passing its data pointer to SQLite.
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // tail points just past the prepared statement. Each statement runs before the next is
    // prepared, so later ones see earlier schema changes.
    const int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) return last_error();
    if (raw == nullptr) break;  // only white space or comments left
    SqliteStatement stmt(db_, raw);
    // A failure stops the batch, but the statements already run keep their effects, because
    // nothing here opens a transaction.
    if (GraphStatus ran = stmt.run(); !ran.ok()) return ran;
    cursor = tail;
  }
  return {};
}

GraphResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    return GraphError::sqlite(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // SQLite refuses a null text as misuse even when it is empty; an empty text holds no statement.
  const char* text = sql.empty() ? "" : sql.data();
  const int rc = sqlite3_prepare_v2(db_, text, static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return last_error();
  // Text holding only white space, semicolons or comments prepares to no statement at all, for
  // example " ; ".
  if (raw == nullptr) return GraphError::database("statement text holds no statement");
  // Wrapped before the trailing check, so a rejected statement is still finalized.
  SqliteStatement stmt(db_, raw);
  if (!only_separators(tail, text + sql.size())) {
    return GraphError::database("statement text holds more than one statement");
  }
  return stmt;
}

int64_t SqliteConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Both report the connection's latest insert or row change, not those of one statement.
int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

void SqliteConnection::install_progress_deadline(int period, MonotonicInstant deadline) {
  auto copy = std::make_unique<MonotonicInstant>(deadline);
  // The new copy is registered before the old one is released, so SQLite never points at a freed
  // deadline. A period below one disables the handler in SQLite.
  sqlite3_progress_handler(db_, period, &progress_callback, copy.get());
  progress_deadline_ = std::move(copy);
  progress_period_ = period;
}

void SqliteConnection::pause_progress_deadline() {
  // Does nothing when no deadline was installed; the copy and period stay for resume.
  if (progress_deadline_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

void SqliteConnection::resume_progress_deadline() {
  if (progress_deadline_) sqlite3_progress_handler(db_, progress_period_, &progress_callback, progress_deadline_.get());
}

}  // namespace pellora::graph
