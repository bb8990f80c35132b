// Helpers shared by the rebuild's tests: notes written as text, a fresh index, rows read back as
// texts.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "core/graph/index/index.h"
#include "core/graph/rebuild/policy_graph_source.h"
#include "core/graph/rebuild/rebuild.h"

namespace pellora::graph::testing {

inline constexpr std::string_view SOURCE_ROOT = "/__pellora_graph_source/";

// A note with the given front matter lines (without the dashes) and body.
inline std::string note_text(std::string_view frontmatter, std::string_view body = "") {
  std::string text = "---\n";
  text += frontmatter;
  text += "---\n";
  text += body;
  return text;
}

inline PolicyGraphSource source(std::string_view name, std::string content,
                                std::vector<SpeakerCorrection> corrections = {}) {
  PolicyGraphSource s;
  s.identifier = std::string(SOURCE_ROOT) + std::string(name);
  s.content = std::move(content);
  s.content_sha256 = sha256_or_throw(std::span(reinterpret_cast<const uint8_t*>(s.content.data()), s.content.size()));
  s.corrections = std::move(corrections);
  return s;
}

// Every row of a query, each column as its text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows(GraphIndex& index, std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  GraphResult<SqliteStatement> stmt = index.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  if (!stmt.ok()) return out;
  while (true) {
    GraphResult<bool> row = stmt->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    std::vector<std::string> columns;
    for (int c = 0; c < stmt->column_count(); ++c) {
      const unsigned char* text = sqlite3_column_text(stmt->handle(), c);
      columns.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    out.push_back(std::move(columns));
  }
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

// A fresh index rebuilt from the sources, with its statistics and counters.
struct Rebuilt {
  GraphIndex index;
  GraphResult<RebuildStats> stats = GraphError::database("not run");
  ProjectionCounters counters;
};

inline Rebuilt rebuild(std::vector<PolicyGraphSource> sources, RebuildVocabulary vocabulary = {},
                       bool include_alias_stats = false, CorpusBudget budget = new_corpus_budget()) {
  Rebuilt out;
  GraphResult<GraphIndex> index = open_bounded_graph_connection();
  EXPECT_TRUE(index.ok());
  if (!index.ok()) return out;
  out.index = std::move(*index);
  out.stats = rebuild_graph_index(out.index, std::move(sources), vocabulary, budget, out.counters,
                                  include_alias_stats);
  return out;
}

}  // namespace pellora::graph::testing
