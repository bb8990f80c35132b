/*
 * Builds the boost-phrase list in two passes that share one seen-key set and stop at the limit.
 * First, all people rows are read, each charged against a byte counter, ranked by meetings and
 * then last_seen, and the top 200 filtered into phrases. Then meeting titles are read the same
 * way, ranked newest first, and each of the top 200 is cut into pieces before filtering. Because
 * the key set is shared, a title piece that repeats a name in other case is dropped.
 */
#include "core/graph/projections/boost_phrases.h"

#include <algorithm>
#include <utility>

#include "core/graph/projections/projection_rows.h"
#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

// A people row held in memory, so the whole table can be ranked before any phrase is taken.
struct BoostPerson {
  std::string slug;
  std::string name;
  int64_t meeting_count = 0;
  std::string last_seen;
};

struct BoostTitle {
  std::string title;
  std::string date;
};

// Only the ASCII double and single quote count; curly quotes stay.
bool is_quote(char c) { return c == '"' || c == '\''; }

// Steps the scan, refusing a row once MAX_SCAN_ROWS are held or the deadline has passed, and
// hands each row to `hold`.
template <typename Hold>
GraphStatus hold_boost_rows(SqliteStatement& stmt, MonotonicInstant deadline, size_t& held,
                            Hold hold) {
  for (;;) {
    GraphResult<bool> has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).take_error();
    if (!*has_row) return {};
    // The cap is checked only after step reports another row. A table of exactly MAX_SCAN_ROWS
    // rows therefore succeeds, and the deadline is tested once per row.
    if (held >= MAX_SCAN_ROWS || deadline_passed(deadline)) return corpus_budget_exhausted();
    // A row whose hold fails is not counted, and its error is returned unchanged.
    if (GraphStatus kept = hold(); !kept.ok()) return kept;
    ++held;
  }
}

}  // namespace

std::optional<std::string> boost_phrase_candidate(std::string_view text,
                                                  std::optional<std::string_view> slug) {
  // Trimming happens before quote stripping, so '" Ana "' keeps its inner spaces. Any number of
  // quotes is removed from each end independently.
  std::string_view phrase = trim_whitespace(text);
  while (!phrase.empty() && is_quote(phrase.front())) phrase.remove_prefix(1);
  while (!phrase.empty() && is_quote(phrase.back())) phrase.remove_suffix(1);
  if (phrase.size() < MIN_BOOST_PHRASE_BYTES) return std::nullopt;
  if (slug.has_value() &&
      (*slug == "unknown" || slug->starts_with("speaker-") || slug->starts_with("unknown-"))) {
    return std::nullopt;
  }
  const std::string lower = lower_case_text(phrase);
  if (lower == "unknown" || lower == "unknown speaker") return std::nullopt;
  // Matches 'speaker ' plus one digit from 0 to 3 in exactly nine bytes. 'Speaker 2' is refused,
  // while 'Speaker 4' and 'Speaker 12' pass this check.
  if (lower.size() == 9 && lower.starts_with("speaker ") && lower[8] >= '0' && lower[8] <= '3') {
    return std::nullopt;
  }
  // Only ASCII capitals and digits count, so 'Émile' is refused.
  const bool name_like = std::any_of(phrase.begin(), phrase.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!name_like) return std::nullopt;
  return std::string(phrase);
}

void push_distinct_phrase(std::vector<std::string>& phrases,
                          std::unordered_set<std::string>& seen_keys, std::string phrase,
                          uint64_t limit) {
  // The limit is checked before the insert, so a phrase refused for the limit does not mark its
  // key as seen.
  if (phrases.size() >= limit) return;
  if (!seen_keys.insert(lower_case_text(phrase)).second) return;
  phrases.push_back(std::move(phrase));
}

// Scans byte by byte. The one-byte separators and the whole em-dash sequence are matched, and
// other bytes just advance. For example, 'Ana & Bo — Sync with Cy' gives 'Ana ', ' Bo ' and ' Sync
// with Cy' before the ' with ' split.
std::vector<std::string> split_title_names(std::string_view title) {
  constexpr std::string_view EM_DASH = "\u2014";
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i < title.size();) {
    size_t separator = 0;
    if (title[i] == '&' || title[i] == ',' || title[i] == '|') {
      separator = 1;
    } else if (title.substr(i, EM_DASH.size()) == EM_DASH) {
      separator = EM_DASH.size();
    }
    if (separator == 0) {
      ++i;
      continue;
    }
    pieces.emplace_back(title.substr(start, i - start));
    i += separator;
    start = i;
  }
  // The text after the last separator is always added, so a title with no separator is one piece
  // and a trailing separator adds an empty one.
  pieces.emplace_back(title.substr(start));
  return split_with_names(pieces);
}

GraphResult<std::vector<std::string>> project_boost_phrases(GraphIndex& index, uint64_t limit,
                                                            MonotonicInstant deadline) {
  std::vector<std::string> phrases;
  if (limit == 0) return phrases;
  std::unordered_set<std::string> seen_keys;

  GraphResult<SqliteStatement> people_stmt = index.prepare(SELECT_BOOST_PEOPLE_SQL);
  if (!people_stmt.ok()) return std::move(people_stmt).take_error();
  std::vector<BoostPerson> people;
  // Each scan charges its own counter from zero, so the people's bytes do not count against the
  // titles.
  RetainedByteCounter people_bytes = 0;
  size_t held = 0;
  GraphStatus scanned = hold_boost_rows(*people_stmt, deadline, held, [&]() -> GraphStatus {
    BoostPerson person;
    GraphResult<std::string> slug = people_stmt->column_text(0);
    if (!slug.ok()) return std::move(slug).take_error();
    GraphResult<std::string> name = people_stmt->column_text(1);
    if (!name.ok()) return std::move(name).take_error();
    GraphResult<int64_t> meetings = people_stmt->column_int64(2);
    if (!meetings.ok()) return std::move(meetings).take_error();
    GraphResult<std::string> last_seen = people_stmt->column_text(3);
    if (!last_seen.ok()) return std::move(last_seen).take_error();
    if (GraphStatus charged = charge_texts(people_bytes, {&*slug, &*name, &*last_seen});
        !charged.ok()) {
      return charged;
    }
    people.push_back({std::move(*slug), std::move(*name), *meetings, std::move(*last_seen)});
    return {};
  });
  if (!scanned.ok()) return std::move(scanned).take_error();
  // More meetings rank first. Ties are broken by last_seen compared as text, larger first, and the
  // stable sort keeps row order for full ties.
  std::stable_sort(people.begin(), people.end(), [](const BoostPerson& a, const BoostPerson& b) {
    if (a.meeting_count != b.meeting_count) return a.meeting_count > b.meeting_count;
    return a.last_seen > b.last_seen;
  });
  const size_t people_examined = std::min(people.size(), BOOST_SCAN_ROWS);
  for (size_t i = 0; i < people_examined; ++i) {
    std::optional<std::string> phrase = boost_phrase_candidate(people[i].name, people[i].slug);
    if (phrase.has_value()) push_distinct_phrase(phrases, seen_keys, std::move(*phrase), limit);
    // Returning here means the titles statement is never prepared.
    if (phrases.size() >= limit) return phrases;
  }

  GraphResult<SqliteStatement> titles_stmt = index.prepare(SELECT_MEETING_TITLES_SQL);
  if (!titles_stmt.ok()) return std::move(titles_stmt).take_error();
  std::vector<BoostTitle> titles;
  RetainedByteCounter title_bytes = 0;
  // Resets the held count so the titles scan gets its own row cap.
  held = 0;
  scanned = hold_boost_rows(*titles_stmt, deadline, held, [&]() -> GraphStatus {
    GraphResult<std::string> title = titles_stmt->column_text(0);
    if (!title.ok()) return std::move(title).take_error();
    GraphResult<std::string> date = titles_stmt->column_text(1);
    if (!date.ok()) return std::move(date).take_error();
    if (GraphStatus charged = charge_texts(title_bytes, {&*title, &*date}); !charged.ok()) {
      return charged;
    }
    titles.push_back({std::move(*title), std::move(*date)});
    return {};
  });
  if (!scanned.ok()) return std::move(scanned).take_error();
  std::stable_sort(titles.begin(), titles.end(),
                   [](const BoostTitle& a, const BoostTitle& b) { return a.date > b.date; });
  const size_t titles_examined = std::min(titles.size(), BOOST_SCAN_ROWS);
  for (size_t i = 0; i < titles_examined; ++i) {
    for (std::string& piece : split_title_names(titles[i].title)) {
      // No slug is passed, so only the text rules apply to title pieces.
      std::optional<std::string> phrase = boost_phrase_candidate(piece, std::nullopt);
      if (phrase.has_value()) push_distinct_phrase(phrases, seen_keys, std::move(*phrase), limit);
      if (phrases.size() >= limit) return phrases;
    }
  }
  return phrases;
}

}  // namespace pellora::graph
