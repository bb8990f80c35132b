/*
 * Reads one commitment row from a stepped statement, charges its texts to a retained-byte counter,
 * and fetches a single text result. Each helper stops at and returns the first error it meets.
 */
#include "core/graph/projections/projection_rows.h"

#include <utility>

namespace pellora::graph {

GraphResult<CommitmentRow> read_commitment_row(const SqliteStatement& stmt) {
  CommitmentRow row;
  // Each column number is paired with the field it fills; columns 2 and 7 are nullable and are
  // read by the second loop.
  const std::pair<int, std::string*> required[] = {
      {0, &row.text},          {1, &row.status},        {3, &row.created_at},
      {4, &row.commitment_type}, {5, &row.meeting_title}, {6, &row.meeting_date},
  };
  const std::pair<int, std::optional<std::string>*> optional[] = {
      {2, &row.due_date},
      {7, &row.person_name},
  };
  for (const auto& [column, field] : required) {
    GraphResult<std::string> value = stmt.column_text(column);
    // Any failing column ends the read, and the partly filled row is dropped.
    if (!value.ok()) return std::move(value).take_error();
    *field = std::move(*value);
  }
  for (const auto& [column, field] : optional) {
    GraphResult<std::optional<std::string>> value = stmt.column_optional_text(column);
    if (!value.ok()) return std::move(value).take_error();
    *field = std::move(*value);
  }
  return row;
}

GraphStatus charge_texts(RetainedByteCounter& counter,
                         std::initializer_list<const std::string*> texts) {
  // Charges in the listed order and returns the first failure, leaving later texts uncharged.
  for (const std::string* text : texts) {
    if (GraphStatus charged = charge_retained_bytes(counter, text->size()); !charged.ok()) {
      return charged;
    }
  }
  return {};
}

GraphStatus charge_optional_texts(RetainedByteCounter& counter,
                                  std::initializer_list<const std::optional<std::string>*> texts) {
  for (const std::optional<std::string>* text : texts) {
    if (!text->has_value()) continue;
    if (GraphStatus charged = charge_retained_bytes(counter, (*text)->size()); !charged.ok()) {
      return charged;
    }
  }
  return {};
}

GraphStatus charge_commitment_row(RetainedByteCounter& counter, const CommitmentRow& row) {
  // The six required texts go first; due_date and person_name are charged only if all of those
  // succeed.
  if (GraphStatus charged = charge_texts(counter, {&row.text, &row.status, &row.created_at,
                                                   &row.commitment_type, &row.meeting_title,
                                                   &row.meeting_date});
      !charged.ok()) {
    return charged;
  }
  return charge_optional_texts(counter, {&row.due_date, &row.person_name});
}

GraphResult<std::string> query_single_text(SqliteStatement& stmt) {
  GraphResult<bool> has_row = stmt.step();
  if (!has_row.ok()) return std::move(has_row).take_error();
  // Resetting on both paths leaves the statement ready to run again, whether or not it found a
  // row.
  if (!*has_row) {
    stmt.reset();
    return GraphError::database("query returned no rows");
  }
  GraphResult<std::string> text = stmt.column_text(0);
  // The reset comes after the read: resetting first would discard the row whose column 0 is
  // returned.
  stmt.reset();
  return text;
}

}  // namespace pellora::graph
