// Boost phrases: distinct people names and meeting-title pieces offered to a speech recogniser
// as words to favour. Only the most-met people and the newest titles are examined (200 of each),
// and only phrases that look like names (a capital letter or a digit) are offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/index/index.h"

namespace pellora::graph {

inline constexpr std::string_view SELECT_BOOST_PEOPLE_SQL =
    "SELECT slug, name, meeting_count, last_seen FROM people";
inline constexpr std::string_view SELECT_MEETING_TITLES_SQL = "SELECT title, date FROM meetings";

// People rows and titles examined, each.
inline constexpr size_t BOOST_SCAN_ROWS = 200;
inline constexpr size_t MIN_BOOST_PHRASE_BYTES = 3;

// Up to `limit` distinct phrases: names of the people with the most meetings (then the latest
// last_seen), then pieces of the newest meeting titles. Limit 0 runs no statement; the titles are
// not read once the names fill the list. Either scan holding 10,000 rows, or the deadline,
// fails with "graph corpus resource budget or deadline exceeded".
GraphResult<std::vector<std::string>> project_boost_phrases(GraphIndex& index, uint64_t limit,
                                                            MonotonicInstant deadline);

// The text trimmed and stripped of surrounding quotes, when it is worth offering: at least 3
// bytes, not a placeholder speaker ("unknown", "unknown speaker", "speaker 0" to "speaker 3" in
// any case, or a slug "unknown", "speaker-..." or "unknown-..."), and holding an ASCII capital
// letter or digit. Letter case is kept.
std::optional<std::string> boost_phrase_candidate(std::string_view text,
                                                  std::optional<std::string_view> slug);

// Appends the phrase unless the list already holds `limit` phrases or a phrase with the same
// lower-cased key was seen; the first spelling wins.
void push_distinct_phrase(std::vector<std::string>& phrases,
                          std::unordered_set<std::string>& seen_keys, std::string phrase,
                          uint64_t limit);

// The name-like pieces of a title: cut at "&", ",", "|" and the em dash, then at " with ",
// each part trimmed, empty parts dropped, in order.
std::vector<std::string> split_title_names(std::string_view title);

}  // namespace pellora::graph
