#include "core/graph/index/index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/graph/index/manual_clock.h"

namespace pellora::graph {
namespace {

// EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros only work in functions
// returning void; a failed open is reported with its message.
GraphIndex open_index() {
  GraphResult<GraphIndex> index = open_bounded_graph_connection();
  EXPECT_TRUE(index.ok()) << index.error().message();
  return std::move(index).value();
}

// Collects column 0 of every row as text, stopping at the first failed step or when step answers
// false, meaning no more rows.
std::vector<std::string> text_column(GraphIndex& index, std::string_view sql) {
  std::vector<std::string> out;
  GraphResult<SqliteStatement> stmt = index.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.error().message();
  while (true) {
    GraphResult<bool> row = stmt->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    out.push_back(stmt->column_text(0).value());
  }
  return out;
}

// Limits are read back with -1, which makes sqlite3_limit report the current value without
// changing it. Journal mode and synchronous are absent from GRAPH_VERIFIED_PRAGMAS, so only this
// test checks them.
TEST(GraphIndexTest, PolicyIsInPlaceAndSchemaCreated) {
  GraphIndex index = open_index();
  for (const GraphConnectionLimit& limit : GRAPH_CONNECTION_LIMITS) {
    EXPECT_EQ(sqlite3_limit(index.handle(), limit.category, -1), limit.value) << limit.name;
  }
  for (const VerifiedPragma& pragma : GRAPH_VERIFIED_PRAGMAS) {
    EXPECT_EQ(index.query_single_int64(pragma.statement).value(), pragma.required)
        << pragma.statement;
  }
  EXPECT_EQ(text_column(index, "PRAGMA journal_mode"), std::vector<std::string>{"memory"});
  EXPECT_EQ(index.query_single_int64("PRAGMA synchronous").value(), 0);
  // Foreign key enforcement must stay off: the REFERENCES clauses are declarations only.
  EXPECT_EQ(index.query_single_int64("PRAGMA foreign_keys").value(), 0);
  EXPECT_EQ(sqlite3_db_readonly(index.handle(), "main"), 0);
  // An in-memory main database reports an empty filename, showing nothing reaches disk.
  EXPECT_STREQ(sqlite3_db_filename(index.handle(), "main"), "");

  // sqlite_master rowids follow creation order, so this pins the order of GRAPH_TABLES_SQL.
  EXPECT_EQ(text_column(index, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"graph_metadata", "people", "meetings", "people_meetings",
                                      "commitments", "decisions", "topics", "meeting_topics"}));
  // "sql IS NOT NULL" drops the automatic indexes SQLite makes for UNIQUE and composite PRIMARY
  // KEY constraints, whose sql is NULL, leaving the six from GRAPH_INDEXES_SQL.
  EXPECT_EQ(text_column(index, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS "
                               "NOT NULL ORDER BY rowid"),
            (std::vector<std::string>{"idx_people_slug", "idx_people_last_seen",
                                      "idx_meetings_date", "idx_commitments_status",
                                      "idx_commitments_person", "idx_decisions_meeting"}));
  // Defaults the rebuild relies on.
  ASSERT_TRUE(index
                  .execute("INSERT INTO people (slug, name, first_seen, last_seen) VALUES "
                           "('ana', 'Ana', 'x', 'x')")
                  .ok());
  // The insert left out aliases and meeting_count, so these values come from the column defaults.
  EXPECT_EQ(text_column(index, "SELECT aliases FROM people"), std::vector<std::string>{"[]"});
  EXPECT_EQ(index.query_single_int64("SELECT meeting_count FROM people").value(), 0);
}

// Each case breaks exactly one bound by one: 8 + 65,536 bytes of SQL against 65,536, parameters ?1
// to ?65 against 64, any ATTACH against 0, and a 4,194,305-byte blob against 4,194,304.
TEST(GraphIndexTest, BoundsRefuseOversizedWork) {
  GraphIndex index = open_index();
  std::string long_sql = "SELECT 1" + std::string(65536, ' ');
  std::string many_params = "SELECT ?1";
  for (int i = 2; i <= 65; ++i) many_params += ", ?" + std::to_string(i);
  const std::string cases[] = {
      long_sql,
      many_params,
      "ATTACH DATABASE ':memory:' AS other",
      "SELECT length(zeroblob(4194305))",
  };
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql.substr(0, 60));
    GraphStatus status = index.execute_batch(sql);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is_sqlite());
  }
  // Exactly at SQLITE_LIMIT_LENGTH the blob is allowed, so the bound is inclusive.
  EXPECT_TRUE(index.execute_batch("SELECT length(zeroblob(4194304))").ok());

  // The main database stops at 64 MiB.
  ASSERT_TRUE(index.execute_batch("CREATE TABLE blobs (b BLOB)").ok());
  // max_page_count 16,384 times 4,096-byte pages is 67,108,864 bytes. Sixteen 4,000,000-byte blobs
  // take 64,000,000 bytes, so the insert near the seventeenth fails, inside the 20 tries. The loop
  // only starts if a default GraphStatus is ok.
  GraphStatus full;
  for (int i = 0; i < 20 && full.ok(); ++i) {
    full = index.execute("INSERT INTO blobs VALUES (zeroblob(4000000))");
  }
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().sqlite_code(), SQLITE_FULL);
}

// A value read back that differs from the policy gives an Io error with the policy text. An answer
// of -1, on set or on read back, gives a Sqlite error naming the limit.
TEST(GraphIndexTest, RefusedLimitOrPragmaEndsTheOpenWithItsPolicyText) {
  struct Case {
    const char* name;
    GraphPolicyProbe probe;
    bool sqlite;
    const char* message;
  };
  const Case cases[] = {
      {"limit capped lower",
       {[](const GraphConnectionLimit& limit, bool read_back, int answer) {
          // Answering 32 where 64 was set stands for SQLite capping a limit below the request.
          return read_back && limit.category == SQLITE_LIMIT_VARIABLE_NUMBER ? 32 : answer;
        },
        nullptr},
       false,
       "SQLite refused the bounded graph connection policy"},
      {"unknown limit on set",
       {[](const GraphConnectionLimit& limit, bool read_back, int answer) {
          return !read_back && limit.category == SQLITE_LIMIT_COLUMN ? -1 : answer;
        },
        nullptr},
       true,
       "SQLITE_LIMIT_COLUMN is invalid"},
      {"unknown limit on read back",
       {[](const GraphConnectionLimit& limit, bool read_back, int answer) {
          return read_back && limit.category == SQLITE_LIMIT_ATTACHED ? -1 : answer;
        },
        nullptr},
       true,
       "SQLITE_LIMIT_ATTACHED is invalid"},
      {"temp store not in memory",
       {nullptr,
        [](const VerifiedPragma& pragma, int64_t answer) -> int64_t {
          return pragma.statement == "PRAGMA temp_store" ? 1 : answer;
        }},
       false,
       "SQLite refused the bounded memory-only graph policy"},
      {"last pragma differs",
       {nullptr,
        [](const VerifiedPragma& pragma, int64_t answer) -> int64_t {
          // threads is the last entry of GRAPH_VERIFIED_PRAGMAS, so this case shows the check
          // covers the whole list.
          return pragma.statement == "PRAGMA threads" ? 4 : answer;
        }},
       false,
       "SQLite refused the bounded memory-only graph policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphResult<GraphIndex> index = open_bounded_graph_connection(c.probe);
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(index.error().is_sqlite(), c.sqlite);
    EXPECT_EQ(index.error().message(), c.message);
  }
}

TEST(GraphIndexTest, PolicyChecksRunInOrderAndStopAtTheFirstRefusedLimit) {
  std::vector<std::string> seen;
  GraphPolicyProbe probe;
  probe.limit = [&](const GraphConnectionLimit& limit, bool read_back, int answer) {
    seen.push_back(std::string(limit.name) + (read_back ? " read" : " set"));
    return read_back && limit.category == SQLITE_LIMIT_COMPOUND_SELECT ? 500 : answer;
  };
  probe.pragma = [&](const VerifiedPragma& pragma, int64_t answer) {
    seen.push_back(std::string(pragma.statement));
    return answer;
  };
  ASSERT_FALSE(open_bounded_graph_connection(probe).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "SQLITE_LIMIT_LENGTH set", "SQLITE_LIMIT_LENGTH read",
                      "SQLITE_LIMIT_SQL_LENGTH set", "SQLITE_LIMIT_SQL_LENGTH read",
                      "SQLITE_LIMIT_COLUMN set", "SQLITE_LIMIT_COLUMN read",
                      "SQLITE_LIMIT_EXPR_DEPTH set", "SQLITE_LIMIT_EXPR_DEPTH read",
                      "SQLITE_LIMIT_COMPOUND_SELECT set", "SQLITE_LIMIT_COMPOUND_SELECT read"}));

  // Every PRAGMA is read before the verdict.
  seen.clear();
  probe.limit = nullptr;
  probe.pragma = [&](const VerifiedPragma& pragma, int64_t answer) {
    seen.push_back(std::string(pragma.statement));
    return seen.size() == 1 ? answer + 1 : answer;
  };
  ASSERT_FALSE(open_bounded_graph_connection(probe).ok());
  EXPECT_EQ(seen.size(), GRAPH_VERIFIED_PRAGMAS.size());
}

// ana (1) and bo (2) are attendee or speaker together in meetings 10 and 11. cy (3) is only
// mentioned in 11 and attends 12 with ana. di (4) has no meetings.
class GraphIndexDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = open_index();
    ASSERT_TRUE(index_
                    .execute_batch(
                        "INSERT INTO people (id, slug, name, first_seen, last_seen) VALUES "
                        "(1, 'ana', 'Ana', 'd', 'd'), (2, 'bo', 'Bo', 'd', 'd'), "
                        "(3, 'cy', 'Cy', 'd', 'd'), (4, 'di', 'Di', 'd', 'd');"
                        "INSERT INTO meetings (id, path, title, date, content_type) VALUES "
                        "(10, '/m/1', 'One', 'd', 'meeting'), (11, '/m/2', 'Two', 'd', 'meeting'),"
                        "(12, '/m/3', 'Three', 'd', 'meeting');"
                        "INSERT INTO topics (id, name) VALUES (7, 'budget');"
                        // ana and bo attend or speak together twice; cy is only mentioned.
                        "INSERT INTO people_meetings VALUES (1, 10, 'attendee'), (2, 10, 'speaker'),"
                        "(1, 11, 'speaker'), (2, 11, 'attendee'), (3, 11, 'mentioned'),"
                        "(1, 12, 'attendee'), (3, 12, 'attendee');")
                    .ok());
  }
  GraphIndex index_;
};

TEST_F(GraphIndexDataTest, LookupsFindIdsAndReportAMissingRow) {
  // Each lookup binds its text to ?1 and reads the single integer id.
  EXPECT_EQ(index_.query_single_int64(SELECT_PERSON_ID_SQL, "bo").value(), 2);
  EXPECT_EQ(index_.query_single_int64(SELECT_TOPIC_ID_SQL, "budget").value(), 7);
  EXPECT_EQ(index_.query_single_int64(SELECT_MEETING_ID_SQL, "/m/2").value(), 11);

  // A missing row is a Sqlite error with its own message, not an id of 0.
  GraphResult<int64_t> missing = index_.query_single_int64(SELECT_PERSON_ID_SQL, "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_sqlite());
  EXPECT_EQ(missing.error().message(), "query returned no rows");
}

TEST_F(GraphIndexDataTest, SharedMeetingsCountOnlyAttendingOrSpeaking) {
  struct Case {
    const char* a;
    const char* b;
    uint64_t shared;
  };
  // Pair order must not matter. ana/cy gives 1 because meeting 11 holds cy only as mentioned. An
  // unknown slug gives 0, not an error.
  const Case cases[] = {
      {"ana", "bo", 2}, {"bo", "ana", 2}, {"ana", "cy", 1},  // the meeting where cy is mentioned
      {"bo", "cy", 0},  {"ana", "di", 0}, {"ana", "nobody", 0},
  };
  GraphResult<SharedMeetingCounter> counter = SharedMeetingCounter::read(index_);
  ASSERT_TRUE(counter.ok()) << counter.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "/" + c.b);
    GraphResult<uint64_t> shared = count_shared_meetings(index_, c.a, c.b);
    ASSERT_TRUE(shared.ok()) << shared.error().message();
    EXPECT_EQ(*shared, c.shared);
    EXPECT_EQ(counter->count(c.a, c.b), c.shared);
  }
  // With the same slug twice, count_shared_meetings joins a person with themselves and so counts
  // their own qualifying meetings: ana 3, cy 1, nobody 0. The counter must agree.
  for (const char* slug : {"ana", "cy", "nobody"}) {
    EXPECT_EQ(counter->count(slug, slug), count_shared_meetings(index_, slug, slug).value()) << slug;
  }
}

TEST_F(GraphIndexDataTest, ClearEmptiesEveryTable) {
  // The fixture fills four of the eight tables; every table is checked so each DELETE is covered.
  ASSERT_TRUE(index_.execute_batch(CLEAR_GRAPH_INDEX_SQL).ok());
  for (const char* table : {"graph_metadata", "people", "meetings", "people_meetings",
                            "commitments", "decisions", "topics", "meeting_topics"}) {
    EXPECT_EQ(index_.query_single_int64(std::string("SELECT COUNT(*) FROM ") + table).value(), 0)
        << table;
  }
}

// The row for meeting 10 has no duration_secs, so column 1 is NULL. Column 2 is the integer id.
TEST_F(GraphIndexDataTest, WrapperReportsMistypedNullAndMiscountedValues) {
  GraphResult<SqliteStatement> stmt =
      index_.prepare("SELECT title, duration_secs, id FROM meetings WHERE id = ?1");
  ASSERT_TRUE(stmt.ok());
  // bind_all checks its argument count against the statement's parameters before binding.
  EXPECT_EQ(stmt->bind_all().error().message(), "statement expects 1 parameters, got 0");
  EXPECT_FALSE(stmt->bind_all(1, 2).ok());
  ASSERT_TRUE(stmt->bind_all(10).ok());
  ASSERT_TRUE(stmt->step().value());

  EXPECT_EQ(stmt->column_text(0).value(), "One");
  EXPECT_EQ(stmt->column_optional_int64(1).value(), std::nullopt);
  EXPECT_EQ(stmt->column_int64(1).error().message(), "column 1 is NULL");
  // column_text reports an integer as not text; it does not convert it.
  EXPECT_EQ(stmt->column_text(2).error().message(), "column 2 is not text");
  EXPECT_EQ(stmt->column_int64(2).value(), 10);
  // Column 3 is past the three selected columns.
  EXPECT_FALSE(stmt->column_int64(3).ok());
  EXPECT_FALSE(stmt->step().value());

  // Statements reset by bind_all can run again with new values.
  ASSERT_TRUE(stmt->bind_all(std::optional<int64_t>()).ok());
  // An empty optional binds NULL, and "id = NULL" matches no row.
  EXPECT_FALSE(stmt->step().value());

  // An empty text binds as the empty text, never as NULL, whatever view carries it.
  GraphResult<SqliteStatement> kind = index_.prepare("SELECT typeof(?1) || typeof(?2)");
  ASSERT_TRUE(kind.ok());
  // A default std::string_view and an empty std::string must both bind as text, so typeof answers
  // text twice.
  ASSERT_TRUE(kind->bind_all(std::string_view(), std::string()).ok());
  ASSERT_TRUE(kind->step().value());
  EXPECT_EQ(kind->column_text(0).value(), "texttext");

  // A second statement in one text is refused, while a trailing semicolon with spaces is accepted.
  EXPECT_FALSE(index_.prepare("SELECT 1; SELECT 2").ok());
  EXPECT_TRUE(index_.prepare("SELECT 1; ").ok());
  // An empty text holds no statement, whatever view carries it; a batch of it runs nothing.
  for (std::string_view empty : {std::string_view(), std::string_view("")}) {
    GraphResult<SqliteStatement> none = index_.prepare(empty);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "statement text holds no statement");
    EXPECT_TRUE(index_.execute_batch(empty).ok());
  }
}

TEST(GraphIndexProgressTest, StatementRunningPastTheDeadlineIsInterrupted) {
  ManualMonotonicClock clock;
  GraphIndex index = open_index();
  // The deadline lies 120 s after the manual clock's current value.
  const MonotonicInstant deadline = clock.now() + std::chrono::seconds(120);
  install_graph_progress_handler(index, deadline);

  // The statement moves the clock past the deadline part-way through, as a slow query would.
  auto advance = [](sqlite3_context* context, int, sqlite3_value** args) {
    // When x reaches 5,000 the clock jumps 121 s, past the deadline, so the next progress check
    // interrupts the statement.
    if (sqlite3_value_int64(args[0]) == 5000) {
      static_cast<ManualMonotonicClock*>(sqlite3_user_data(context))
          ->advance(std::chrono::seconds(121));
    }
    sqlite3_result_int(context, 1);
  };
  ASSERT_EQ(sqlite3_create_function(index.handle(), "tick", 1, SQLITE_UTF8, &clock, advance,
                                    nullptr, nullptr),
            SQLITE_OK);
  // The tick() filter runs the user function once per generated row, keeping the clock jump inside
  // the running statement.
  const char* counting =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
      "SELECT COUNT(*) FROM c WHERE tick(x)";

  GraphResult<int64_t> interrupted = index.query_single_int64(counting);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_TRUE(interrupted.error().is_sqlite());
  EXPECT_EQ(interrupted.error().sqlite_code(), SQLITE_INTERRUPT);
  EXPECT_EQ(interrupted.error().message(), "interrupted");

  // The handler stays for the life of the connection: later statements, such as a projection's
  // query with a later deadline of its own, stop too.
  GraphResult<int64_t> again = index.query_single_int64("WITH RECURSIVE c(x) AS (SELECT 1 "
                                                        "UNION ALL SELECT x + 1 FROM c WHERE x < "
                                                        "5000) SELECT COUNT(*) FROM c");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().sqlite_code(), SQLITE_INTERRUPT);

  // With the deadline still ahead the same work completes.
  install_graph_progress_handler(index, clock.now() + std::chrono::seconds(1));
  EXPECT_EQ(index.query_single_int64("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                     "FROM c WHERE x < 200000) SELECT COUNT(*) FROM c")
                .value(),
            200000);
}

}  // namespace
}  // namespace pellora::graph
