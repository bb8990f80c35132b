/*
 * Pins the boost-phrase rules and the way project_boost_phrases combines them.
 * boost_phrase_candidate decides from a text and an optional slug whether the text is offered, and
 * in what trimmed form. push_distinct_phrase adds a phrase unless it repeats one already seen or
 * the limit is full. split_title_names cuts titles into pieces. project_boost_phrases offers
 * people first, by meeting count with the later last_seen breaking ties, then title pieces newest
 * first, and the last tests fix what it reads, how far it looks and when it fails.
 */
#include "core/graph/projections/boost_phrases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/projections/testing/index_builder.h"
#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

using testing::IndexBuilder;
using Phrases = std::vector<std::string>;

// Every call but the deliberately late one uses this deadline, so failures in those cases come
// from the data and not from the clock.
MonotonicInstant far_deadline() { return deadline_from_now(); }

// Blanks are trimmed before the outer quotes are stripped. What remains must be at least three
// bytes and hold an ASCII capital or a digit: "Q3" and "'Bo'" both end at two bytes, while "Ébo"
// has no ASCII capital. Placeholder slugs and names are refused, but the slug "unknowns" is not
// taken for a placeholder, so "Dana" passes.
TEST(BoostPhraseCandidateTest, Rules) {
  struct Case {
    const char* text;
    std::optional<std::string_view> slug;
    std::optional<std::string> phrase;
  };
  const Case cases[] = {
      {"Alice", "alice", "Alice"},
      {"alice", "alice", std::nullopt},                  // no capital, no digit
      {"q3 plan", std::nullopt, "q3 plan"},              // a digit is enough
      {"Q3", std::nullopt, std::nullopt},
      {"'Bo'", std::nullopt, std::nullopt},              // two bytes left after the quotes
      {"  \"'Dana'\"\t", std::nullopt, "Dana"},
      {"\"O'Neil\"", std::nullopt, "O'Neil"},             // inner quotes stay
      {"' Bo '", std::nullopt, " Bo "},                   // quotes are stripped after trimming
      {"Dana", "speaker-1", std::nullopt},
      {"Dana", "unknown-2", std::nullopt},
      {"Dana", "unknown", std::nullopt},
      {"Dana", "unknowns", "Dana"},
      {"Unknown", std::nullopt, std::nullopt},
      {"UNKNOWN SPEAKER", std::nullopt, std::nullopt},
      {"Speaker 3", std::nullopt, std::nullopt},
      {"Speaker 4", std::nullopt, "Speaker 4"},
      {"Speaker 10", std::nullopt, "Speaker 10"},
      {"Ébo", std::nullopt, std::nullopt},               // a capital outside ASCII does not count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boost_phrase_candidate(c.text, c.slug), c.phrase) << c.text;
  }
}

// One seen set is shared by the calls. "ALICE" is dropped as a repeat of "Alice", and "ÉMILE" is
// added. With the limit at 3 the list is full after it, so "émile" and "Cy" are not added.
TEST(BoostPhraseCandidateTest, DistinctPhrasesKeepTheFirstSpellingAndTheLimit) {
  Phrases phrases;
  std::unordered_set<std::string> seen;
  for (const char* p : {"Alice", "ALICE", "Bo Lee", "ÉMILE", "émile", "Cy"}) {
    push_distinct_phrase(phrases, seen, p, 3);
  }
  EXPECT_EQ(phrases, (Phrases{"Alice", "Bo Lee", "ÉMILE"}));
}

// Titles are cut at " with ", " & ", commas, bars and the em dash. Pieces are trimmed and empty
// ones dropped, so two separators in a row, or a title of separators alone, leave nothing behind.
// A title with no separator comes back whole.
TEST(SplitTitleNamesTest, Pieces) {
  struct Case {
    const char* title;
    Phrases pieces;
  };
  const Case cases[] = {
      {"Sync with Dana & Lee, Planning | Q3", {"Sync", "Dana", "Lee", "Planning", "Q3"}},
      {"team sync", {"team sync"}},
      {"Ana \u2014 Bo\u2013Cy", {"Ana", "Bo\u2013Cy"}},  // only the em dash cuts
      {"Lunch With Dana", {"Lunch With Dana"}},          // " with " is case-sensitive
      {"Dana & with Lee", {"Dana", "Lee"}},
      {" & ,|", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_title_names(c.title), c.pieces) << c.title;
}

// People by meeting count: Alice (5) comes first. Dana's placeholder slug drops her despite 9
// meetings, and "bo" has no capital. Dee and Cy Young tie at 2, and the later last_seen puts Dee
// first, while ALICE repeats Alice. Titles newest first: the 01-08 title gives only Dana, "team
// sync" gives nothing, and the oldest gives "Old: Sync" and "Eve", since a colon does not cut.
TEST(ProjectBoostPhrasesTest, NamesByMeetingsThenTitlesByDate) {
  IndexBuilder b;
  b.person("alice", "Alice", 5, "2026-01-01T00:00:00+00:00");
  b.person("speaker-1", "Dana", 9, "2026-01-01T00:00:00+00:00");  // placeholder slug
  b.person("bo", "bo", 4, "2026-01-09T00:00:00+00:00");           // no capital
  b.person("cy", "Cy Young", 2, "2026-01-05T00:00:00+00:00");
  b.person("dee", "Dee", 2, "2026-01-07T00:00:00+00:00");
  b.person("alice-2", "ALICE", 1, "2026-01-01T00:00:00+00:00");
  b.meeting("/s/1.md", "Old: Sync with Eve", "2026-01-01T09:00:00+00:00");
  b.meeting("/s/2.md", "Dana & alice | Q3", "2026-01-08T09:00:00+00:00");
  b.meeting("/s/3.md", "team sync", "2026-01-05T09:00:00+00:00");

  GraphResult<Phrases> all = project_boost_phrases(b.index(), 100, far_deadline());
  ASSERT_TRUE(all.ok()) << all.error().message();
  // Dee before Cy Young: equal meetings, later last_seen. Dana comes back from a title.
  // "Q3" is a piece of a title but, at two bytes, too short to offer.
  EXPECT_EQ(*all, (Phrases{"Alice", "Dee", "Cy Young", "Dana", "Old: Sync", "Eve"}));

  // With a limit of 2 the two best people fill the list and no title is looked at.
  GraphResult<Phrases> two = project_boost_phrases(b.index(), 2, far_deadline());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (Phrases{"Alice", "Dee"}));
}

// All five names qualify, so a limit of 5 is met from people alone and the dropped meetings table
// is never read. A limit of 6 needs titles and surfaces the SQLite error.
TEST(ProjectBoostPhrasesTest, EarlyReturnsReadNothingMore) {
  IndexBuilder b;
  for (const char* name : {"Ana", "Bo1", "Cy2", "Dee", "Eve"}) {
    b.person(ascii_lower(name), name, 1, "2026-01-01T00:00:00+00:00");
  }
  b.sql("DROP TABLE meetings");  // reading titles would now fail
  GraphResult<Phrases> five = project_boost_phrases(b.index(), 5, far_deadline());
  ASSERT_TRUE(five.ok()) << five.error().message();
  EXPECT_EQ(five->size(), 5u);
  GraphResult<Phrases> six = project_boost_phrases(b.index(), 6, far_deadline());
  ASSERT_FALSE(six.ok());
  EXPECT_TRUE(six.error().is_sqlite());

  b.sql("DROP TABLE people");
  // A limit of 0 answers before any statement, even with no people table.
  GraphResult<Phrases> none = project_boost_phrases(b.index(), 0, far_deadline());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Only the first 200 people by meeting count and the 200 newest titles are examined, so the first
// pass finds nothing usable. Raising Late Name to 3 meetings and Old Title to a newer date puts
// each at the head of its scan.
TEST(ProjectBoostPhrasesTest, OnlyTwoHundredPeopleAndTitlesAreExamined) {
  IndexBuilder b;
  // 200 lower-case people outrank one good name; 200 lower-case titles are newer than one good
  // title.
  b.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO people (slug, name, first_seen, last_seen, meeting_count) "
        "SELECT 'p' || i, 'person', 'x', 'x', 2 FROM n");
  b.person("late", "Late Name", 1, "x");
  b.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO meetings (path, title, date, content_type) "
        "SELECT '/s/' || i, 'plain title', '2026-02-01', 'meeting' FROM n");
  b.meeting("/s/old.md", "Old Title", "2026-01-01");
  GraphResult<Phrases> phrases = project_boost_phrases(b.index(), 10, far_deadline());
  ASSERT_TRUE(phrases.ok());
  EXPECT_TRUE(phrases->empty());

  b.sql("UPDATE people SET meeting_count = 3 WHERE slug = 'late'");
  b.sql("UPDATE meetings SET date = '2026-03-01' WHERE path = '/s/old.md'");
  phrases = project_boost_phrases(b.index(), 10, far_deadline());
  ASSERT_TRUE(phrases.ok());
  EXPECT_EQ(*phrases, (Phrases{"Late Name", "Old Title"}));
}

TEST(ProjectBoostPhrasesTest, HoldingTenThousandRowsOrAPassedDeadlineFails) {
  IndexBuilder b;
  b.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO people (slug, name, first_seen, last_seen) "
        "SELECT 'p' || i, 'person', 'x', 'x' FROM n");
  // 10,000 people rows pass and a 10,001st fails. An already reached deadline fails with the same
  // message.
  GraphResult<Phrases> at_cap = project_boost_phrases(b.index(), 10, far_deadline());
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message();
  b.person("one-more", "One More", 0, "x");
  GraphResult<Phrases> over = project_boost_phrases(b.index(), 10, far_deadline());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "graph corpus resource budget or deadline exceeded");

  IndexBuilder small;
  small.person("ana", "Ana", 1, "x");
  GraphResult<Phrases> late = project_boost_phrases(small.index(), 10, monotonic_now());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "graph corpus resource budget or deadline exceeded");
}

}  // namespace
}  // namespace pellora::graph
