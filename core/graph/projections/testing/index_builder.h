// Test fixtures for the projections: a bounded index filled row by row with plain SQL, so that a
// test states exactly the rows a projection reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "core/graph/index/index.h"
#include "core/graph/index/wall_clock.h"

namespace pellora::graph::testing {

// "YYYY-MM-DDThh:mm:ss+00:00" for `hours` whole hours before the wall clock's current second.
inline std::string rfc3339_hours_ago(int64_t hours) {
  // Flooring to whole seconds first keeps any fraction out of the text, so two calls within the
  // same second give the same string.
  const auto now = std::chrono::floor<std::chrono::seconds>(wall_now());
  const std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(hours));
  std::tm utc{};
  // gmtime_r breaks the time down in UTC, which is why the text can carry a fixed +00:00 offset.
  // For example, at 10:15:30 UTC, hours = 3 gives 07:15:30+00:00, and a negative count gives a
  // time ahead of now.
  gmtime_r(&t, &utc);
  char text[64];
  // tm_year counts years from 1900 and tm_mon is zero-based, hence the corrections; the
  // fixed-width fields fit easily in 64 bytes.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// Each helper inserts one row with bound parameters and returns the new rowid where later rows
// need to refer to it. A person's and a meeting's ids are passed on to attend, commitment,
// decision and topic.
class IndexBuilder {
 public:
  IndexBuilder() {
    GraphResult<GraphIndex> opened = open_bounded_graph_connection();
    // A failed open is recorded, not fatal: gtest's ASSERT macros cannot be used in a constructor.
    // index_ then stays default-constructed.
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened.ok()) index_ = std::move(opened).value();
  }

  GraphIndex& index() { return index_; }

  int64_t person(const std::string& slug, const std::string& name, int64_t meeting_count,
                 const std::string& last_seen, const std::string& aliases = "[]") {
    // ?4 is bound twice, so first_seen always equals last_seen.
    expect_ok(index_.execute("INSERT INTO people (slug, name, aliases, first_seen, last_seen, "
                             "meeting_count) VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
                             slug, name, aliases, last_seen, meeting_count));
    // Valid only when the insert above succeeded.
    return index_.last_insert_rowid();
  }

  int64_t meeting(const std::string& path, const std::string& title, const std::string& date,
                  const std::string& content_type = "meeting") {
    expect_ok(index_.execute("INSERT INTO meetings (path, title, date, content_type) VALUES "
                             "(?1, ?2, ?3, ?4)",
                             path, title, date, content_type));
    return index_.last_insert_rowid();
  }

  void attend(int64_t person_id, int64_t meeting_id, const std::string& role = "attendee") {
    expect_ok(index_.execute("INSERT INTO people_meetings (person_id, meeting_id, role) VALUES "
                             "(?1, ?2, ?3)",
                             person_id, meeting_id, role));
  }

  void commitment(int64_t meeting_id, std::optional<int64_t> person_id, const std::string& text,
                  const std::string& status = "open",
                  const std::string& commitment_type = "action_item",
                  std::optional<std::string> due_date = std::nullopt) {
    // created_at is taken from the meeting's own date through the subquery on ?1. If no meeting
    // has that id, it is NULL.
    expect_ok(index_.execute(
        "INSERT INTO commitments (meeting_id, person_id, text, status, due_date, created_at, "
        "commitment_type) VALUES (?1, ?2, ?3, ?4, ?5, "
        "(SELECT date FROM meetings WHERE id = ?1), ?6)",
        meeting_id, person_id, text, status, due_date, commitment_type));
  }

  void decision(int64_t meeting_id, const std::string& text,
                std::optional<std::string> authority = std::nullopt) {
    expect_ok(index_.execute(
        "INSERT INTO decisions (meeting_id, text, authority) VALUES (?1, ?2, ?3)", meeting_id,
        text, authority));
  }

  // Tags the meeting with the topic, creating the topic on first use.
  void topic(int64_t meeting_id, const std::string& name) {
    expect_ok(index_.execute("INSERT OR IGNORE INTO topics (name) VALUES (?1)", name));
    // The topic id is looked up by name, so a name with no topic row inserts no link and reports
    // no failure.
    expect_ok(index_.execute("INSERT INTO meeting_topics (meeting_id, topic_id) SELECT ?1, id "
                             "FROM topics WHERE name = ?2",
                             meeting_id, name));
  }

  void sql(const std::string& statement) { expect_ok(index_.execute_batch(statement)); }

 private:
  // Uses EXPECT rather than ASSERT, so a failed statement is reported and the test goes on.
  static void expect_ok(const GraphStatus& status) {
    EXPECT_TRUE(status.ok()) << status.error().message();
  }

  GraphIndex index_;
};

}  // namespace pellora::graph::testing
