// Row reading and retained-byte charging shared by the projections.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/index/projection_records.h"
#include "core/graph/index/sqlite_db.h"

namespace pellora::graph {

// Columns 0 to 7 of the current row: text, status, due_date (NULL is absent), created_at,
// commitment_type, meeting title, meeting date, person name (NULL is absent). A NULL anywhere
// else is a database error.
GraphResult<CommitmentRow> read_commitment_row(const SqliteStatement& stmt);

// Charges each text, in order; absent optional texts cost nothing.
GraphStatus charge_texts(RetainedByteCounter& counter,
                         std::initializer_list<const std::string*> texts);
GraphStatus charge_optional_texts(RetainedByteCounter& counter,
                                  std::initializer_list<const std::optional<std::string>*> texts);

// text, status, created_at, commitment_type, meeting_title, meeting_date, then due_date and
// person_name when present.
GraphStatus charge_commitment_row(RetainedByteCounter& counter, const CommitmentRow& row);

// Column 0 of the statement's first row as text, then resets it; no row is a database error.
GraphResult<std::string> query_single_text(SqliteStatement& stmt);

// Steps a scan of at most `max_rows` rows and runs `on_row` for each row until the statement
// finishes or `on_row` fails. Before each row the deadline is checked (the corpus budget error),
// then the cap (an I/O error with `budget_text`).
template <typename OnRow>
GraphStatus for_each_bounded_row(SqliteStatement& stmt, MonotonicInstant deadline, uint64_t max_rows,
                                 const char* budget_text, OnRow on_row) {
  uint64_t rows_read = 0;
  for (;;) {
    GraphResult<bool> has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).take_error();
    if (!*has_row) return {};
    if (deadline_passed(deadline)) return corpus_budget_exhausted();
    if (rows_read >= max_rows) return GraphError::io(budget_text);
    ++rows_read;
    if (GraphStatus handled = on_row(); !handled.ok()) return handled;
  }
}

}  // namespace pellora::graph
