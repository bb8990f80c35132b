// Row reading and retained-byte charging shared by the projections.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "core/graph/budget.h"
#include "core/graph/graph_error.h"
#include "core/graph/projection_records.h"
#include "core/graph/sqlite_db.h"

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

}  // namespace pellora::graph
