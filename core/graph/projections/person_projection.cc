/*
 * Resolves a free-text selector to one person id, then builds that person's profile or a list of
 * open commitments from prepared SQLite statements. Both project_person_profile and
 * project_commitments call resolve_person_selector first. When the selector names nobody, they
 * return an empty answer rather than an error. The profile runs four scans in a fixed order
 * (meetings, intents, decisions, topics), and all of them charge one RetainedByteCounter that
 * already holds the person's name. Each of the three row scans holds every row and sorts it in
 * memory before cutting it to its cap. Commitments instead take their order and limit from the
 * SQL, checking the deadline and a held-row cap on each row.
 */
#include "core/graph/projections/person_projection.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/graph/projections/projection_rows.h"
#include "core/graph/rebuild/rebuild.h"
#include "core/graph/index/text_keys.h"
#include "json/value.h"

namespace pellora::graph {
namespace {

// The aliases column must hold a JSON array of strings, white space around it allowed.
std::optional<std::vector<std::string>> read_aliases(std::string_view text) {
  // Any parse failure, a value that is not an array, a non-string element or a failed text
  // conversion gives nullopt, so one bad element rejects the whole list. An empty array gives an
  // empty vector, which counts as verified.
  Result<json::Value> value = json::parse(text, 2);
  if (!value.ok()) return std::nullopt;
  Result<json::Array> array = value->to_array();
  if (!array.ok()) return std::nullopt;
  std::vector<std::string> aliases;
  for (const json::Value& element : *array) {
    if (element.type() != json::Type::kString) return std::nullopt;
    Result<std::string> alias = element.to_text();
    if (!alias.ok()) return std::nullopt;
    aliases.push_back(std::move(*alias));
  }
  return aliases;
}

// Steps a scan and runs `on_row` for each row until the statement finishes or `on_row` fails.
template <typename OnRow>
GraphStatus for_each_row(SqliteStatement& stmt, OnRow on_row) {
  // step() answers true while a row is current and false once the statement is done, so on_row
  // only ever sees a current row. This loop has no deadline or row cap of its own;
  // project_commitments checks both inside on_row.
  for (;;) {
    GraphResult<bool> has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).take_error();
    if (!*has_row) return {};
    if (GraphStatus handled = on_row(); !handled.ok()) return handled;
  }
}

// The statement must have exactly one parameter, ?1, for the person id. If binding fails, the
// prepared statement is dropped and only the error is returned.
GraphResult<SqliteStatement> prepare_for_person(GraphIndex& index, std::string_view sql,
                                                int64_t person_id) {
  GraphResult<SqliteStatement> stmt = index.prepare(sql);
  if (!stmt.ok()) return stmt;
  if (GraphStatus bound = stmt->bind_all(person_id); !bound.ok()) {
    return std::move(bound).take_error();
  }
  return stmt;
}

GraphResult<MeetingRef> read_meeting_ref(const SqliteStatement& stmt) {
  MeetingRef row;
  // Columns 0 to 3 fill path, title, date and content_type in that order, matching the select list
  // of SELECT_PERSON_MEETINGS_SQL. Reordering that SELECT would silently swap fields. The first
  // unreadable column aborts the row.
  std::string* fields[] = {&row.path, &row.title, &row.date, &row.content_type};
  for (int column = 0; column < 4; ++column) {
    GraphResult<std::string> value = stmt.column_text(column);
    if (!value.ok()) return std::move(value).take_error();
    *fields[column] = std::move(*value);
  }
  return row;
}

GraphResult<IntentRow> read_profile_intent_row(const SqliteStatement& stmt) {
  IntentRow row;
  // Only the columns that are always present are read here. Column 4 (commitment_type), 6 (the
  // person name, which the LEFT JOIN can leave NULL) and 8 (due_date) are read separately below.
  const std::pair<int, std::string*> required[] = {
      {0, &row.path}, {1, &row.title}, {2, &row.date}, {3, &row.content_type},
      {5, &row.what}, {7, &row.status},
  };
  for (const auto& [column, field] : required) {
    GraphResult<std::string> value = stmt.column_text(column);
    if (!value.ok()) return std::move(value).take_error();
    *field = std::move(*value);
  }
  GraphResult<std::string> type = stmt.column_text(4);
  if (!type.ok()) return std::move(type).take_error();
  // Only the exact text "action_item" gives ActionItem; any other type, including an empty one,
  // becomes Commitment.
  row.kind = *type == "action_item" ? markdown::IntentKind::ActionItem
                                    : markdown::IntentKind::Commitment;
  GraphResult<std::optional<std::string>> who = stmt.column_optional_text(6);
  if (!who.ok()) return std::move(who).take_error();
  row.who = std::move(*who);
  GraphResult<std::optional<std::string>> by_date = stmt.column_optional_text(8);
  if (!by_date.ok()) return std::move(by_date).take_error();
  row.by_date = std::move(*by_date);
  return row;
}

GraphResult<DecisionRow> read_profile_decision_row(const SqliteStatement& stmt) {
  DecisionRow row;
  // Columns 0 to 3 are path, title, date and the decision text. Column 4, authority, may be NULL
  // and is read as optional.
  std::string* fields[] = {&row.path, &row.title, &row.date, &row.what};
  for (int column = 0; column < 4; ++column) {
    GraphResult<std::string> value = stmt.column_text(column);
    if (!value.ok()) return std::move(value).take_error();
    *fields[column] = std::move(*value);
  }
  GraphResult<std::optional<std::string>> authority = stmt.column_optional_text(4);
  if (!authority.ok()) return std::move(authority).take_error();
  row.authority = std::move(*authority);
  return row;
}

// The first `count` rows in the order of `less`; rows that compare equal keep their order.
template <typename Row, typename Less>
void keep_first_sorted(std::vector<Row>& rows, Less less, size_t count) {
  // The whole vector is sorted and then the tail is erased. For example, 12 held rows with count 5
  // leave the first 5, and 3 rows with count 5 are all kept.
  std::stable_sort(rows.begin(), rows.end(), less);
  if (rows.size() > count) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(count), rows.end());
}

// Runs a profile scan: every row read, checked against the deadline and the held-row cap, then
// charged and held; the first `count` in the order of `less` are kept.
template <typename Row, typename Read, typename Charge, typename Less>
GraphResult<std::vector<Row>> hold_first_profile_rows(GraphIndex& index, std::string_view sql,
                                                      int64_t person_id, MonotonicInstant deadline,
                                                      const char* budget_text, Read read, Charge charge,
                                                      Less less, size_t count) {
  // Every row is charged to the byte counter before it is held, including rows that
  // keep_first_sorted later drops. So the budget measures the whole scan, not just the rows
  // returned.
  GraphResult<SqliteStatement> stmt = prepare_for_person(index, sql, person_id);
  if (!stmt.ok()) return std::move(stmt).take_error();
  std::vector<Row> held;
  GraphStatus scanned = for_each_bounded_row(*stmt, deadline, MAX_SCAN_ROWS, budget_text, [&]() -> GraphStatus {
    GraphResult<Row> row = read(*stmt);
    if (!row.ok()) return std::move(row).take_error();
    if (GraphStatus charged = charge(*row); !charged.ok()) return charged;
    held.push_back(std::move(*row));
    return {};
  });
  if (!scanned.ok()) return std::move(scanned).take_error();
  keep_first_sorted(held, less, count);
  return held;
}

}  // namespace

GraphResult<std::optional<int64_t>> resolve_person_selector(GraphIndex& index,
                                                            std::string_view selector,
                                                            MonotonicInstant deadline) {
  // A selector that normalizes to an empty key returns nothing before any statement is prepared.
  const std::string key = normalize_text_key(selector);
  if (key.empty()) return std::optional<int64_t>();
  // The slug is compared with the trimmed raw text, while name and aliases are compared by
  // normalized key. For example, " Ana-B " trims to "Ana-B" and matches slug "ana-b" ignoring
  // ASCII case.
  const std::string_view trimmed = trim_whitespace(selector);

  GraphResult<SqliteStatement> stmt = index.prepare(SELECT_PEOPLE_FOR_SELECTOR_SQL);
  if (!stmt.ok()) return std::move(stmt).take_error();
  RetainedByteCounter retained = 0;
  // A set keeps each matching id once, so ambiguity means two distinct ids matched. It also makes
  // the single answer *begin().
  std::set<int64_t> matches;
  GraphStatus scanned = for_each_bounded_row(*stmt, deadline, MAX_SCAN_ROWS,
                                             "graph person-selector row budget exceeded", [&]() -> GraphStatus {
    GraphResult<int64_t> id = stmt->column_int64(0);
    GraphResult<std::string> slug = stmt->column_text(1);
    GraphResult<std::string> name = stmt->column_text(2);
    GraphResult<std::string> aliases_text = stmt->column_text(3);
    // All four columns are read before any error is checked, so when several fail, the first
    // failure in column order is the one returned.
    if (!id.ok()) return std::move(id).take_error();
    if (!slug.ok()) return std::move(slug).take_error();
    if (!name.ok()) return std::move(name).take_error();
    if (!aliases_text.ok()) return std::move(aliases_text).take_error();
    // This counter is local to the resolution, apart from the profile's counter. Every row is
    // charged whether it matches or not, so a large people table can exhaust the budget even when
    // nothing matches.
    if (GraphStatus charged = charge_texts(retained, {&*slug, &*name, &*aliases_text});
        !charged.ok()) {
      return charged;
    }
    // Checked on every row, matching or not: one unreadable row makes every answer suspect.
    const std::optional<std::vector<std::string>> aliases = read_aliases(*aliases_text);
    if (!aliases.has_value()) return GraphError::io("graph person aliases could not be verified");

    // The size check rejects slugs of a different length before the character comparison. Matching
    // stops at the first of slug, name or alias that succeeds.
    bool matched = slug->size() == trimmed.size() && equals_ascii_ignore_case(*slug, trimmed);
    if (!matched) matched = normalize_text_key(*name) == key;
    for (size_t i = 0; !matched && i < aliases->size(); ++i) {
      matched = normalize_text_key((*aliases)[i]) == key;
    }
    if (matched) matches.insert(*id);
    return {};
  });
  if (!scanned.ok()) return std::move(scanned).take_error();
  if (matches.empty()) return std::optional<int64_t>();
  // Ambiguity can only be reported after the full scan, which is why the scan never stops at the
  // first match.
  if (matches.size() > 1) return GraphError::io("graph person selector is ambiguous");
  return std::optional<int64_t>(*matches.begin());
}

namespace {

// The person's newest meetings, their texts charged to the profile's scope.
GraphResult<std::vector<MeetingRef>> hold_recent_meetings(GraphIndex& index, int64_t id, MonotonicInstant deadline,
                                                          RetainedByteCounter& retained) {
  // Newest date first, with dates compared as text; rows with the same date are ordered by
  // indexed_path_less.
  return hold_first_profile_rows<MeetingRef>(
      index, SELECT_PERSON_MEETINGS_SQL, id, deadline,
      "graph profile meeting result budget exceeded", read_meeting_ref,
      [&](const MeetingRef& m) {
        return charge_texts(retained, {&m.path, &m.title, &m.date, &m.content_type});
      },
      [](const MeetingRef& a, const MeetingRef& b) {
        if (a.date != b.date) return a.date > b.date;
        return indexed_path_less(a.path, b.path);
      },
      PROFILE_RECENT_MEETINGS);
}

// The person's newest open intents.
GraphResult<std::vector<IntentRow>> hold_open_intents(GraphIndex& index, int64_t id, MonotonicInstant deadline,
                                                      RetainedByteCounter& retained) {
  return hold_first_profile_rows<IntentRow>(
      index, SELECT_PERSON_INTENTS_SQL, id, deadline,
      "graph profile commitment result budget exceeded", read_profile_intent_row,
      [&](const IntentRow& r) {
        if (GraphStatus charged = charge_texts(retained, {&r.path, &r.title, &r.date,
                                                          &r.content_type, &r.what, &r.status});
            !charged.ok()) {
          return charged;
        }
        return charge_optional_texts(retained, {&r.who, &r.by_date});
      },
      [](const IntentRow& a, const IntentRow& b) {
        // Newest date first, then by intent text. Rows equal on both keep the order the scan
        // returned them in, because the sort is stable.
        if (a.date != b.date) return a.date > b.date;
        return a.what < b.what;
      },
      PROFILE_OPEN_INTENTS);
}

// The person's newest decisions.
GraphResult<std::vector<DecisionRow>> hold_recent_decisions(GraphIndex& index, int64_t id,
                                                            MonotonicInstant deadline,
                                                            RetainedByteCounter& retained) {
  return hold_first_profile_rows<DecisionRow>(
      index, SELECT_PERSON_DECISIONS_SQL, id, deadline,
      "graph profile decision result budget exceeded", read_profile_decision_row,
      [&](const DecisionRow& r) {
        if (GraphStatus charged = charge_texts(retained, {&r.path, &r.title, &r.date, &r.what});
            !charged.ok()) {
          return charged;
        }
        return charge_optional_texts(retained, {&r.authority});
      },
      [](const DecisionRow& a, const DecisionRow& b) {
        // Newest date first, then by decision text. Full ties keep scan order.
        if (a.date != b.date) return a.date > b.date;
        return a.what < b.what;
      },
      PROFILE_RECENT_DECISIONS);
}

// The topics of the person's meetings, most frequent first.
GraphResult<std::vector<TopicCount>> count_top_topics(GraphIndex& index, int64_t id, MonotonicInstant deadline,
                                                      RetainedByteCounter& retained) {
  GraphResult<SqliteStatement> topics = prepare_for_person(index, SELECT_PROFILE_TOPICS_SQL, id);
  if (!topics.ok()) return std::move(topics).take_error();
  std::unordered_map<std::string, uint64_t> counts;
  // This scan is capped by MAX_TOPIC_ASSOCIATION_ROWS rather than MAX_SCAN_ROWS, because it walks
  // every meeting-topic link, not the result rows.
  GraphStatus counted = for_each_bounded_row(*topics, deadline, MAX_TOPIC_ASSOCIATION_ROWS,
                                             "graph profile topic budget exceeded", [&]() -> GraphStatus {
    GraphResult<std::string> topic = topics->column_text(0);
    if (!topic.ok()) return std::move(topic).take_error();
    // A repeated topic only raises its count and is not charged again. For example, rows "budget",
    // "hiring", "budget" give budget 2 and hiring 1, with "budget" charged once.
    if (auto found = counts.find(*topic); found != counts.end()) {
      // The count saturates at UINT64_MAX instead of wrapping back to zero.
      if (found->second != UINT64_MAX) ++found->second;
      return {};
    }
    if (GraphStatus charged = charge_texts(retained, {&*topic}); !charged.ok()) return charged;
    counts.emplace(std::move(*topic), 1);
    return {};
  });
  if (!counted.ok()) return std::move(counted).take_error();
  std::vector<TopicCount> top_topics;
  for (auto& [topic, count] : counts) top_topics.push_back(TopicCount{topic, count});
  // Topics are distinct, so the order is total and the map's order leaves no trace.
  keep_first_sorted(
      top_topics,
      [](const TopicCount& a, const TopicCount& b) {
        // Higher count first, then topic text. For example, {ops:3, hiring:2, budget:2} sorts to
        // ops, budget, hiring.
        if (a.count != b.count) return a.count > b.count;
        return a.topic < b.topic;
      },
      PROFILE_TOP_TOPICS);
  return top_topics;
}

}  // namespace

GraphResult<PersonProfileProjection> project_person_profile(GraphIndex& index,
                                                            std::string_view selector,
                                                            MonotonicInstant deadline) {
  // An ambiguous selector, unverifiable aliases or a resolution budget failure fails the whole
  // profile.
  GraphResult<std::optional<int64_t>> person = resolve_person_selector(index, selector, deadline);
  if (!person.ok()) return std::move(person).take_error();
  PersonProfileProjection profile;
  if (!person->has_value()) {
    // When the selector names nobody, the trimmed selector text becomes the name and the four
    // lists stay empty; nothing is charged.
    profile.name = std::string(trim_whitespace(selector));
    return profile;
  }
  const int64_t id = **person;

  GraphResult<SqliteStatement> name_stmt = prepare_for_person(index, SELECT_PERSON_NAME_SQL, id);
  if (!name_stmt.ok()) return std::move(name_stmt).take_error();
  GraphResult<std::string> name = query_single_text(*name_stmt);
  if (!name.ok()) return std::move(name).take_error();
  // One retained-byte scope for the whole profile.
  RetainedByteCounter retained = 0;
  // The name is charged first, so the four scans below draw on whatever budget it leaves.
  if (GraphStatus charged = charge_texts(retained, {&*name}); !charged.ok()) {
    return std::move(charged).take_error();
  }
  profile.name = std::move(*name);

  // The scans share one counter, so their order decides which one hits the byte budget. A failure
  // in any later scan discards everything gathered before it.
  GraphResult<std::vector<MeetingRef>> meetings = hold_recent_meetings(index, id, deadline, retained);
  if (!meetings.ok()) return std::move(meetings).take_error();
  profile.recent_meetings = std::move(*meetings);

  GraphResult<std::vector<IntentRow>> intents = hold_open_intents(index, id, deadline, retained);
  if (!intents.ok()) return std::move(intents).take_error();
  profile.open_intents = std::move(*intents);

  GraphResult<std::vector<DecisionRow>> decisions = hold_recent_decisions(index, id, deadline, retained);
  if (!decisions.ok()) return std::move(decisions).take_error();
  profile.recent_decisions = std::move(*decisions);

  GraphResult<std::vector<TopicCount>> topics = count_top_topics(index, id, deadline, retained);
  if (!topics.ok()) return std::move(topics).take_error();
  profile.top_topics = std::move(*topics);
  return profile;
}

GraphResult<std::vector<CommitmentRow>> project_commitments(
    GraphIndex& index, const std::optional<std::string>& selector, uint64_t limit,
    MonotonicInstant deadline) {
  // A limit that is too large is rejected before any statement runs. A limit of 0 passes and binds
  // LIMIT 0, which returns no rows.
  if (limit > MAX_PROJECTION_LIMIT) {
    return GraphError::io("graph commitment result limit exceeded");
  }
  std::optional<int64_t> person_id;
  if (selector.has_value()) {
    GraphResult<std::optional<int64_t>> person =
        resolve_person_selector(index, *selector, deadline);
    if (!person.ok()) return std::move(person).take_error();
    // A selector that names nobody gives an empty list, not an error. With no selector at all,
    // commitments of everybody are listed.
    if (!person->has_value()) return std::vector<CommitmentRow>();
    person_id = **person;
  }
  GraphResult<SqliteStatement> stmt = index.prepare(
      person_id.has_value() ? SELECT_PERSON_OPEN_COMMITMENTS_SQL : SELECT_OPEN_COMMITMENTS_SQL);
  if (!stmt.ok()) return std::move(stmt).take_error();
  // The person query takes ?1 for the person and ?2 for the limit, while the general query takes
  // only ?1 for the limit. The arguments to bind_all must follow that order.
  GraphStatus bound = person_id.has_value() ? stmt->bind_all(*person_id, limit)
                                            : stmt->bind_all(limit);
  if (!bound.ok()) return std::move(bound).take_error();

  RetainedByteCounter retained = 0;
  std::vector<CommitmentRow> held;
  GraphStatus scanned = for_each_row(*stmt, [&]() -> GraphStatus {
    // The row is read before the deadline check, so a passed deadline is reported in preference to
    // a read error on the same row.
    GraphResult<CommitmentRow> row = read_commitment_row(*stmt);
    if (deadline_passed(deadline)) return corpus_budget_exhausted();
    if (!row.ok()) return std::move(row).take_error();
    // The cap is checked before pushing, so at most MAX_SCAN_ROWS rows are held, whatever the
    // limit. No sorting happens here, because the SQL ORDER BY already fixes the order.
    if (held.size() >= MAX_SCAN_ROWS) {
      return GraphError::io("graph commitment result budget exceeded");
    }
    if (GraphStatus charged = charge_commitment_row(retained, *row); !charged.ok()) {
      return charged;
    }
    held.push_back(std::move(*row));
    return {};
  });
  if (!scanned.ok()) return std::move(scanned).take_error();
  return held;
}

}  // namespace pellora::graph
