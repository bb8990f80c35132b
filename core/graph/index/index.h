// The graph index: a private in-memory SQLite database that lives for one projection request.
//
// open_bounded_graph_connection opens it and bounds it before anything is stored: memory-only
// storage with capped page counts and caches, tight SQLite limits (statement length, parameters,
// no attached databases, no triggers), each limit and the storage PRAGMAs read back and
// verified, then the schema. The rebuild fills it; the projections only read it.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/index/sqlite_db.h"

namespace pellora::graph {

// The index of one request.
using GraphIndex = SqliteConnection;

inline constexpr const char* GRAPH_DATABASE_NAME = ":memory:";
inline constexpr int GRAPH_OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(GRAPH_OPEN_FLAGS == 0x8046);
inline constexpr int GRAPH_BUSY_TIMEOUT_MS = 5000;

// Run as one batch, in this order.
inline constexpr std::array<std::string_view, 10> GRAPH_CONNECTION_PRAGMAS = {
    "PRAGMA temp_store=MEMORY;",       "PRAGMA page_size=4096;",
    "PRAGMA max_page_count=16384;",    "PRAGMA cache_size=-8192;",
    "PRAGMA temp.page_size=4096;",     "PRAGMA temp.max_page_count=8192;",
    "PRAGMA temp.cache_size=-4096;",   "PRAGMA threads=0;",
    "PRAGMA journal_mode=MEMORY;",     "PRAGMA synchronous=OFF;",
};

struct GraphConnectionLimit {
  int category;
  std::string_view name;
  int value;
};

// Set, then read back, in this order.
inline constexpr std::array<GraphConnectionLimit, 12> GRAPH_CONNECTION_LIMITS = {{
    {SQLITE_LIMIT_LENGTH, "SQLITE_LIMIT_LENGTH", 4194304},
    {SQLITE_LIMIT_SQL_LENGTH, "SQLITE_LIMIT_SQL_LENGTH", 65536},
    {SQLITE_LIMIT_COLUMN, "SQLITE_LIMIT_COLUMN", 64},
    {SQLITE_LIMIT_EXPR_DEPTH, "SQLITE_LIMIT_EXPR_DEPTH", 64},
    {SQLITE_LIMIT_COMPOUND_SELECT, "SQLITE_LIMIT_COMPOUND_SELECT", 8},
    {SQLITE_LIMIT_VDBE_OP, "SQLITE_LIMIT_VDBE_OP", 100000},
    {SQLITE_LIMIT_FUNCTION_ARG, "SQLITE_LIMIT_FUNCTION_ARG", 32},
    {SQLITE_LIMIT_ATTACHED, "SQLITE_LIMIT_ATTACHED", 0},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, "SQLITE_LIMIT_LIKE_PATTERN_LENGTH", 4096},
    {SQLITE_LIMIT_VARIABLE_NUMBER, "SQLITE_LIMIT_VARIABLE_NUMBER", 64},
    {SQLITE_LIMIT_TRIGGER_DEPTH, "SQLITE_LIMIT_TRIGGER_DEPTH", 0},
    {SQLITE_LIMIT_WORKER_THREADS, "SQLITE_LIMIT_WORKER_THREADS", 0},
}};

struct VerifiedPragma {
  std::string_view statement;
  int64_t required;
};

// Read back after the limits, in this order. Journal mode and synchronous are not verified.
inline constexpr std::array<VerifiedPragma, 8> GRAPH_VERIFIED_PRAGMAS = {{
    {"PRAGMA temp_store", 2},
    {"PRAGMA page_size", 4096},
    {"PRAGMA max_page_count", 16384},
    {"PRAGMA cache_size", -8192},
    {"PRAGMA temp.page_size", 4096},
    {"PRAGMA temp.max_page_count", 8192},
    {"PRAGMA temp.cache_size", -4096},
    {"PRAGMA threads", 0},
}};

// Eight tables (GRAPH_TABLES_SQL), then six indexes (GRAPH_INDEXES_SQL). Foreign keys are
// declarations only: enforcement stays off.
inline constexpr std::string_view GRAPH_TABLES_SQL =
    "CREATE TABLE IF NOT EXISTS graph_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS people (id INTEGER PRIMARY KEY, slug TEXT UNIQUE NOT NULL, "
    "name TEXT NOT NULL, aliases TEXT DEFAULT '[]', first_seen TEXT NOT NULL, "
    "last_seen TEXT NOT NULL, meeting_count INTEGER DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS meetings (id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL, "
    "title TEXT NOT NULL, date TEXT NOT NULL, duration_secs INTEGER, "
    "content_type TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS people_meetings (person_id INTEGER REFERENCES people(id), "
    "meeting_id INTEGER REFERENCES meetings(id), role TEXT DEFAULT 'attendee', "
    "PRIMARY KEY (person_id, meeting_id));\n"
    "CREATE TABLE IF NOT EXISTS commitments (id INTEGER PRIMARY KEY, "
    "meeting_id INTEGER REFERENCES meetings(id), person_id INTEGER, text TEXT NOT NULL, "
    "status TEXT DEFAULT 'open', due_date TEXT, created_at TEXT NOT NULL, "
    "commitment_type TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS decisions (id INTEGER PRIMARY KEY, "
    "meeting_id INTEGER REFERENCES meetings(id), text TEXT NOT NULL, topic TEXT, "
    "authority TEXT);\n"
    "CREATE TABLE IF NOT EXISTS topics (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS meeting_topics (meeting_id INTEGER REFERENCES meetings(id), "
    "topic_id INTEGER REFERENCES topics(id), PRIMARY KEY (meeting_id, topic_id));\n";
// Building an index over rows already there is cheaper than keeping it in order row by row, so the
// rebuild drops these on its empty index (GRAPH_INDEXES_DROP_SQL) and creates them again after the
// rows.
inline constexpr std::string_view GRAPH_INDEXES_SQL =
    "CREATE INDEX IF NOT EXISTS idx_people_slug ON people(slug);\n"
    "CREATE INDEX IF NOT EXISTS idx_people_last_seen ON people(last_seen);\n"
    "CREATE INDEX IF NOT EXISTS idx_meetings_date ON meetings(date);\n"
    "CREATE INDEX IF NOT EXISTS idx_commitments_status ON commitments(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_commitments_person ON commitments(person_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_decisions_meeting ON decisions(meeting_id);\n";
inline constexpr std::string_view GRAPH_INDEXES_DROP_SQL =
    "DROP INDEX IF EXISTS idx_people_slug;\n"
    "DROP INDEX IF EXISTS idx_people_last_seen;\n"
    "DROP INDEX IF EXISTS idx_meetings_date;\n"
    "DROP INDEX IF EXISTS idx_commitments_status;\n"
    "DROP INDEX IF EXISTS idx_commitments_person;\n"
    "DROP INDEX IF EXISTS idx_decisions_meeting;\n";

// Empties the index; the rebuild runs it right after "BEGIN IMMEDIATE". Children before parents.
inline constexpr std::string_view CLEAR_GRAPH_INDEX_SQL =
    "DELETE FROM meeting_topics;\n"
    "DELETE FROM people_meetings;\n"
    "DELETE FROM commitments;\n"
    "DELETE FROM decisions;\n"
    "DELETE FROM meetings;\n"
    "DELETE FROM topics;\n"
    "DELETE FROM people;\n"
    "DELETE FROM graph_metadata;";

// Single-row integer lookups of the rebuild; ?1 is the slug, topic name or source identifier.
inline constexpr std::string_view SELECT_PERSON_ID_SQL = "SELECT id FROM people WHERE slug = ?1";
inline constexpr std::string_view SELECT_TOPIC_ID_SQL = "SELECT id FROM topics WHERE name = ?1";
inline constexpr std::string_view SELECT_MEETING_ID_SQL = "SELECT id FROM meetings WHERE path = ?1";

inline constexpr std::string_view COUNT_SHARED_MEETINGS_SQL =
    "SELECT COUNT(*) FROM people_meetings pm1 JOIN people p1 ON pm1.person_id = p1.id "
    "JOIN people_meetings pm2 ON pm1.meeting_id = pm2.meeting_id "
    "JOIN people p2 ON pm2.person_id = p2.id WHERE p1.slug = ?1 AND p2.slug = ?2 "
    "AND pm1.role IN ('attendee', 'speaker') AND pm2.role IN ('attendee', 'speaker')";

// Opens ":memory:", applies and verifies the connection policy, creates the schema. The first
// failure ends it and closes the half-configured connection. Policy mismatches are Io errors
// ("SQLite refused the bounded graph connection policy" for a limit, "SQLite refused the bounded
// memory-only graph policy" for a PRAGMA); everything else is a Sqlite error.
GraphResult<GraphIndex> open_bounded_graph_connection();

// Test seam over what SQLite answers during the policy checks. Each hook, when set, receives the
// real answer and returns the one the policy check sees instead.
struct GraphPolicyProbe {
  // `read_back` false: the result of setting the limit; true: the value read back with -1.
  std::function<int(const GraphConnectionLimit& limit, bool read_back, int answer)> limit;
  std::function<int64_t(const VerifiedPragma& pragma, int64_t answer)> pragma;
};
GraphResult<GraphIndex> open_bounded_graph_connection(const GraphPolicyProbe& probe);

// Installs the deadline check as SQLite's progress callback, every PROGRESS_HANDLER_PERIOD
// steps, for the life of the connection. A statement running past the deadline fails as a
// Sqlite error (interrupted).
void install_graph_progress_handler(GraphIndex& index, MonotonicInstant deadline);

// Meetings in which both people (by slug) are attendee or speaker.
GraphResult<uint64_t> count_shared_meetings(GraphIndex& index, std::string_view slug_a,
                                            std::string_view slug_b);

inline constexpr std::string_view SELECT_ATTENDED_MEETINGS_SQL =
    "SELECT p.slug, pm.meeting_id FROM people_meetings pm JOIN people p ON pm.person_id = p.id "
    "WHERE pm.role IN ('attendee', 'speaker')";

// count_shared_meetings for many pairs: the meetings of every person are read in one query, then
// each pair is counted in memory. The alias passes ask about every pair of a cluster, and a query
// per pair made a few hundred names sharing one key cost most of the deadline.
class SharedMeetingCounter {
 public:
  static GraphResult<SharedMeetingCounter> read(GraphIndex& index);
  uint64_t count(std::string_view slug_a, std::string_view slug_b) const;

 private:
  std::unordered_map<std::string, std::vector<int64_t>> meetings_by_slug_;  // each sorted, no repeats
};

}  // namespace pellora::graph
