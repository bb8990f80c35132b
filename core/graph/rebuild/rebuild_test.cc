/*
 * Tests that drive whole rebuilds through the testing builder and then read the index back with
 * SQL. `source` and `note_text` make notes, and `rebuild` returns the statistics, the charged
 * counters and the filled index. They cover the three metadata rows and the path order of the
 * corpus digest, notes skipped with no trace, budget charges and refusals, and how people merge
 * across notes with their dates, counts and roles. They also cover the meeting, decision and topic
 * rows, the alias statistics and the single log event. The last few test helpers on their own:
 * duration parsing, merging a note's people and the aliases JSON.
 */
#include "core/graph/rebuild/rebuild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_cursor.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "core/graph/rebuild/frontmatter_admission.h"
#include "core/graph/index/graph_dates.h"
#include "core/graph/rebuild/note_preparation.h"
#include "core/graph/rebuild/testing/rebuild_builder.h"
#include "core/graph/rebuild/structured_log.h"
#include "core/graph/index/wall_clock.h"
#include "core/markdown/note.h"
#include "core/markdown/testing/frontmatter_samples.h"

namespace pellora::graph {
namespace {

using ::testing::ElementsAre;
using testing::note_text;
using testing::rebuild;
using testing::Rows;
using testing::rows;
using testing::source;

// The type and date lines that `fm` writes, for notes whose title line is built by hand, as in the
// broken front matter below.
constexpr std::string_view REQUIRED = "type: meeting\ndate: 2024-05-01T09:00:00Z\n";

// Builds title, `type: meeting` and date lines, then appends `extra` verbatim. Every line of
// `extra` must end in a newline. For example, fm("A", "attendees: [Cy]\n") gives four lines.
std::string fm(std::string_view title, std::string_view extra, std::string_view date = "2024-05-01T09:00:00Z") {
  return "title: " + std::string(title) + "\ntype: meeting\ndate: " + std::string(date) + "\n" + std::string(extra);
}

// Works out the digest independently, from the layout that rebuild.h describes: domain, zero byte,
// and for each note its path length, path and content hash. Paths must carry the corpus root and
// be given in the order expected, so a test checks both the layout and the sort.
std::string digest_hex(const std::vector<std::pair<std::string, std::string>>& path_and_content) {
  std::vector<uint8_t> bytes(CORPUS_REVISION_DOMAIN.begin(), CORPUS_REVISION_DOMAIN.end());
  bytes.push_back(0);
  for (const auto& [path, content] : path_and_content) {
    append_u64_le(bytes, path.size());
    bytes.insert(bytes.end(), path.begin(), path.end());
    const Sha256Digest d = sha256_or_throw(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    bytes.insert(bytes.end(), d.begin(), d.end());
  }
  return to_lower_hex(sha256_or_throw(bytes));
}

// Every table of the index, in a fixed order, for whole-index comparisons.
Rows all_rows(GraphIndex& index) {
  Rows out;
  for (std::string_view sql : {
           "SELECT 'meeting', id, path, title, date, duration_secs, content_type FROM meetings ORDER BY id",
           "SELECT 'decision', id, meeting_id, text, topic, authority FROM decisions ORDER BY id",
           "SELECT 'person', id, slug, name, aliases, first_seen, last_seen, meeting_count FROM people ORDER BY id",
           "SELECT 'role', person_id, meeting_id, role FROM people_meetings ORDER BY person_id, meeting_id",
           "SELECT 'commitment', id, meeting_id, person_id, text, status, due_date, created_at, commitment_type "
           "FROM commitments ORDER BY id",
           "SELECT 'topic', id, name FROM topics ORDER BY id",
           "SELECT 'meeting_topic', meeting_id, topic_id FROM meeting_topics ORDER BY meeting_id, topic_id",
           "SELECT 'metadata', key, value FROM graph_metadata ORDER BY key",
       }) {
    Rows part = rows(index, sql);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Every test runs with UTC as the local zone, because stored dates carry the local offset. Tests
// that need another zone open their own scoped zone on top of it.
class RebuildTest : public ::testing::Test {
 protected:
  markdown::testing::ScopedTimeZone zone_{"UTC"};
  ManualWallClock wall_{WallInstant(std::chrono::seconds(1773576000))};  // 2026-03-15T12:00:00Z
};

// With no notes, the three metadata rows are still written. The digest covers only the domain text
// and its zero byte, and the correction revision is stored exactly as given.
TEST_F(RebuildTest, EmptyCorpusHoldsOnlyTheMetadata) {
  auto r = rebuild({}, RebuildVocabulary{{}, "corrections-7"});
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  EXPECT_EQ(r.stats->people_count + r.stats->meeting_count + r.stats->commitment_count + r.stats->topic_count, 0u);
  EXPECT_TRUE(r.stats->alias_suggestions.empty());
  EXPECT_THAT(all_rows(r.index),
              ElementsAre(ElementsAre("metadata", "corpus_revision_sha256_v1",
                                      "211007b93a868db467ad1bd2873cc21449f27973c849f8355024882b20a0c985"),
                          ElementsAre("metadata", "corpus_root", "/__pellora_graph_source"),
                          ElementsAre("metadata", "correction_revision_sha256_v1", "corrections-7")));
  // Committed: a new transaction can start.
  EXPECT_TRUE(r.index.execute_batch("BEGIN IMMEDIATE; COMMIT").ok());
}

// The notes are given as a.b/c.md, then a/b.md, yet a/b.md is hashed first. Component order
// compares "a" with "a.b" and puts the prefix first. A whole-string byte comparison would put
// "a.b/" first, since '.' sorts below '/'.
TEST_F(RebuildTest, DigestOrdersPathsByComponent) {
  const std::string first = note_text(fm("One", ""));
  const std::string second = note_text(fm("Two", ""));
  auto r = rebuild({source("a.b/c.md", first), source("a/b.md", second)});
  ASSERT_TRUE(r.stats.ok());
  EXPECT_EQ(rows(r.index, "SELECT value FROM graph_metadata WHERE key = 'corpus_revision_sha256_v1'")[0][0],
            digest_hex({{"/__pellora_graph_source/a/b.md", second}, {"/__pellora_graph_source/a.b/c.md", first}}));
}

// Uppercase "B" sorts before "a" by byte value, and a leading byte above 0x7F sorts after 'z'. A
// path comes before the longer paths it prefixes, and equal paths are not less.
TEST(IndexedPathOrder, ComparesComponentsThenLength) {
  struct Case {
    std::string_view a, b;
    bool less;
  };
  for (const Case& c : {Case{"/r/a/b.md", "/r/a.b/c.md", true}, Case{"/r/a.b/c.md", "/r/a/b.md", false},
                        Case{"/r/a", "/r/a/b", true}, Case{"/r/a/b", "/r/a", false}, Case{"/r/B", "/r/a", true},
                        Case{"/r/\xC3\xA9", "/r/z", false}, Case{"/r/x", "/r/x", false}}) {
    EXPECT_EQ(indexed_path_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

// A front matter text of exactly `size` bytes as split_frontmatter returns it.
std::string note_with_frontmatter_size(size_t size) {
  const std::string head = fm("Sized", "attendees: [Di]\n");
  const size_t base = markdown::split_frontmatter(note_text(head + "#\n")).first.size();
  return note_text(head + "#" + std::string(size - base, 'x') + "\n");
}

// Notes refused at admission are mixed in: one a byte over the front matter limit, one using an
// anchor and alias, one unparsable. The run must match a run without them in counters and in every
// row, digest metadata included. The note of exactly the limit is admitted, which is why "di"
// appears.
TEST_F(RebuildTest, SkippedNotesLeaveNoRowChargeOrDigestTrace) {
  const std::string good = note_text(fm("Good", "attendees: [Ana Lima]\ntags: [plan]\n"));
  const std::string edge = note_with_frontmatter_size(MAX_FRONTMATTER_BYTES);
  ASSERT_EQ(markdown::split_frontmatter(edge).first.size(), MAX_FRONTMATTER_BYTES);
  const std::string oversized = note_with_frontmatter_size(MAX_FRONTMATTER_BYTES + 1);
  const std::string alias = note_text(fm("Alias", "attendees: &crew [Bo]\npeople: *crew\n"));
  const std::string broken = note_text("title: [unclosed\n" + std::string(REQUIRED) + "attendees: [Cy]\n");

  auto with_skips = rebuild({source("a.md", good), source("b.md", oversized), source("c.md", alias),
                             source("d.md", broken), source("e.md", edge)});
  auto without = rebuild({source("a.md", good), source("e.md", edge)});
  ASSERT_TRUE(with_skips.stats.ok()) << with_skips.stats.error().message();
  ASSERT_TRUE(without.stats.ok());
  EXPECT_EQ(with_skips.stats->meeting_count, 2u);
  EXPECT_EQ(with_skips.counters.items, without.counters.items);
  EXPECT_EQ(with_skips.counters.entity_string_bytes, without.counters.entity_string_bytes);
  EXPECT_EQ(all_rows(with_skips.index), all_rows(without.index));
  EXPECT_THAT(rows(with_skips.index, "SELECT slug FROM people ORDER BY slug"),
              ElementsAre(ElementsAre("ana-lima"), ElementsAre("di")));
}

// Notes without a readable front matter block are common in any notes folder; each is skipped beside a
// good note, which is still indexed exactly as when alone.
TEST_F(RebuildTest, NotesWithoutAFrontMatterBlockAreSkipped) {
  // One good note is indexed alone, as the reference that each bad case must reproduce.
  const std::string good = note_text(fm("Good", "attendees: [Ana Lima]\n"));
  const std::pair<std::string_view, std::string> cases[] = {
      {"plain text", "Just a plain note"},
      {"unclosed block", "---\ntitle: Open\ntype: meeting\ndate: 2024-05-01T09:00:00Z\n"},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"empty content", ""},
      {"dashes alone", "---"},
      {"empty block", "---\n---\nbody\n"},
      {"blanks and comments only", "---\n  \n# nothing here\n\n---\nbody\n"},
      {"nesting past the budget", note_text("title: " + std::string(200000, '[') + "\n" + std::string(REQUIRED))},
  };
  auto alone = rebuild({source("a.md", good)});
  ASSERT_TRUE(alone.stats.ok()) << alone.stats.error().message();
  // Each bad text is placed both before and after the good note. A skip must neither take the
  // first meeting id nor disturb what follows, so the good note stays meeting 1 with identical
  // rows.
  for (const auto& [name, content] : cases) {
    auto beside = rebuild({source("0.md", content), source("a.md", good), source("b.md", content)});
    ASSERT_TRUE(beside.stats.ok()) << name << ": " << beside.stats.error().message();
    EXPECT_EQ(beside.stats->meeting_count, 1u) << name;
    EXPECT_EQ(all_rows(beside.index), all_rows(alone.index)) << name;
  }
}

TEST_F(RebuildTest, ChargesEveryListAndTextOfANote) {
  const std::string extra =
      "attendees: [Ana]\npeople: [Bo]\ntags: [x]\n"
      "decisions:\n  - {text: Go, topic: Q, authority: Zoe}\n"
      "action_items:\n  - {assignee: Cy, task: Do, status: open}\n"
      "speaker_map:\n  - {speaker_label: S1, name: Di, confidence: high, source: manual}\n";
  const std::string body = "[eve 0:01] hi\n[eve 0:02] yo\n";
  const RebuildVocabulary vocabulary{{{"fay", "Fay", {"F"}}}, "rev"};
  // Items: speaker 1, the note's lists 7, vocabulary 3, note people 5, commitment 1, topics 2.
  // Bytes: speaker 3, decision text and topic 3, observed names 12, speaker label 2,
  // vocabulary 7, topics 2. The vocabulary is charged again for every note.
  auto one = rebuild({source("a.md", note_text(fm("T", extra), body))}, vocabulary);
  auto two = rebuild({source("a.md", note_text(fm("T", extra), body)), source("b.md", note_text(fm("T", extra), body))},
                     vocabulary);
  // The expected totals are the sums of the tallies in the comment above: 1+7+3+5+1+2 = 19 items
  // and 3+3+12+2+7+2 = 29 bytes. The second run repeats the same note, and both totals exactly
  // double, so every one of these charges is made per note.
  ASSERT_TRUE(one.stats.ok()) << one.stats.error().message();
  ASSERT_TRUE(two.stats.ok()) << two.stats.error().message();
  EXPECT_EQ(one.counters.items, 19u);
  EXPECT_EQ(one.counters.entity_string_bytes, 29u);
  EXPECT_EQ(two.counters.items, 38u);
  EXPECT_EQ(two.counters.entity_string_bytes, 58u);
}

// "ana lima" in b.md merges with "Ana Lima" by slug. The speaker "cy" in d.md merges with the
// attendee Cy. The speaker correction on e.md renames SPEAKER_01 from the map's "Eve" to "Eve
// Stone".
TEST_F(RebuildTest, PeopleAcrossNotes) {
  const std::string entity = "entities:\n  people:\n    - slug: ana-lima\n      label: Ana Lima\n      aliases: [Ana, AL]\n";
  const std::string speakers =
      "speaker_map:\n"
      "  - {speaker_label: SPEAKER_00, name: Dee Park, confidence: high, source: deterministic}\n"
      "  - {speaker_label: SPEAKER_01, name: Eve, confidence: medium, source: llm}\n";
  auto r = rebuild({
      source("a.md", note_text(fm("A", "attendees: [Ana Lima]\npeople: [Bo Chen]\n" + entity, "2024-05-02T09:00:00Z"))),
      source("b.md", note_text(fm("B", "attendees: [ana lima]\npeople: [Bo Chen]\n", "2024-05-01T09:00:00Z"),
                               "[Ana Lima 00:00:01] hello\n")),
      source("c.md", note_text(fm("C", "people: [Ana Lima, Bo Chen]\n", "2024-04-01T09:00:00Z"))),
      source("d.md", note_text(fm("D", "attendees: [Cy]\n", "2024-06-01T09:00:00Z"), "[cy 00:01] hi\n[cy 00:02] bye\n")),
      source("e.md", note_text(fm("E", speakers, "2024-06-02T09:00:00Z"),
                               "[SPEAKER_00 00:00:05] hi\n[SPEAKER_01 00:00:09] yes\n"),
             {SpeakerCorrection{"SPEAKER_01", "Eve Stone"}}),
  });
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  EXPECT_EQ(r.stats->people_count, 5u);
  // Ana's first seen is b.md's date, not c.md's earlier mention. Her count of 2 counts the two
  // meetings she attended, not the mention. Bo is only ever mentioned, so his count is 0 and both
  // of his dates stay those of a.md, the first note naming him, though c.md is dated earlier.
  EXPECT_THAT(rows(r.index, "SELECT slug, name, aliases, first_seen, last_seen, meeting_count FROM people ORDER BY slug"),
              ElementsAre(ElementsAre("ana-lima", "Ana Lima", R"(["AL","Ana"])", "2024-05-01T09:00:00+00:00",
                                      "2024-05-02T09:00:00+00:00", "2"),
                          ElementsAre("bo-chen", "Bo Chen", "[]", "2024-05-02T09:00:00+00:00",
                                      "2024-05-02T09:00:00+00:00", "0"),
                          ElementsAre("cy", "Cy", "[]", "2024-06-01T09:00:00+00:00", "2024-06-01T09:00:00+00:00", "1"),
                          ElementsAre("dee-park", "Dee Park", "[]", "2024-06-02T09:00:00+00:00",
                                      "2024-06-02T09:00:00+00:00", "1"),
                          ElementsAre("eve-stone", "Eve Stone", "[]", "2024-06-02T09:00:00+00:00",
                                      "2024-06-02T09:00:00+00:00", "1")));
  // Each person has one role per meeting. Ana both attends and speaks in B and is stored as
  // attendee. The people found only from speaker lines are stored as speakers.
  EXPECT_THAT(rows(r.index,
                   "SELECT p.slug, m.title, pm.role FROM people_meetings pm JOIN people p ON p.id = pm.person_id "
                   "JOIN meetings m ON m.id = pm.meeting_id ORDER BY p.slug, m.title"),
              ElementsAre(ElementsAre("ana-lima", "A", "attendee"), ElementsAre("ana-lima", "B", "attendee"),
                          ElementsAre("ana-lima", "C", "mentioned"), ElementsAre("bo-chen", "A", "mentioned"),
                          ElementsAre("bo-chen", "B", "mentioned"), ElementsAre("bo-chen", "C", "mentioned"),
                          ElementsAre("cy", "D", "attendee"), ElementsAre("dee-park", "E", "speaker"),
                          ElementsAre("eve-stone", "E", "speaker")));
}

TEST_F(RebuildTest, FirstAndLastSeenFollowTextOrder) {
  // The night the clocks go back: the later meeting has the smaller local time text.
  markdown::testing::ScopedTimeZone zone("America/New_York");
  auto r = rebuild({source("a.md", note_text(fm("Early", "attendees: [Ana]\n", "2024-11-03T05:30:00Z"))),
                    source("b.md", note_text(fm("Late", "attendees: [Ana]\n", "2024-11-03T06:10:00Z")))});
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  // In New York the earlier meeting's text is 01:30-04:00 and the later one's is 01:10-05:00.
  // First seen takes the smaller text, so the dates run opposite to the instants.
  EXPECT_THAT(rows(r.index, "SELECT first_seen, last_seen, meeting_count FROM people"),
              ElementsAre(ElementsAre("2024-11-03T01:10:00-05:00", "2024-11-03T01:30:00-04:00", "2")));
}

TEST_F(RebuildTest, FirstAttendanceReplacesBothDatesOfEarlierMentions) {
  // Bo is first mentioned after the meeting he attends, Cy before it; later mentions move nothing.
  auto r = rebuild({source("a.md", note_text(fm("A", "people: [Bo]\n", "2024-05-09T09:00:00Z"))),
                    source("b.md", note_text(fm("B", "people: [Cy]\n", "2024-05-03T09:00:00Z"))),
                    source("c.md", note_text(fm("C", "attendees: [Bo, Cy]\n", "2024-05-05T09:00:00Z"))),
                    source("d.md", note_text(fm("D", "people: [Bo, Cy]\n", "2024-05-01T09:00:00Z")))});
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  const std::string attended = "2024-05-05T09:00:00+00:00";
  // Bo's mention in A (later) and Cy's in B (earlier) both give way to C's date once they attend,
  // with a count of 1. D's mention, earlier than all the others, leaves both rows unchanged.
  EXPECT_THAT(rows(r.index, "SELECT slug, first_seen, last_seen, meeting_count FROM people ORDER BY slug"),
              ElementsAre(ElementsAre("bo", attended, attended, "1"), ElementsAre("cy", attended, attended, "1")));
}

// The vocabulary lists two people under the alias "Sam", so the attendee "Sam" is ambiguous on its
// own.
TEST_F(RebuildTest, DoneActionItemsAreObservedButAddNobody) {
  RebuildVocabulary vocabulary{{{"sam-lee", "Sam Lee", {"Sam"}}, {"sam-park", "Sam Park", {"Sam"}}}, "rev"};
  const std::string items =
      "attendees: [Sam]\n"
      "action_items:\n"
      "  - {assignee: Sam Park, task: Ship it, status: done}\n"
      "  - {assignee: Zed Quinn, task: Call, status: done}\n";
  auto r = rebuild({source("a.md", note_text(fm("A", items)))}, vocabulary);
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  // The done item's "Sam Park" breaks the tie between the two people listed under "Sam".
  EXPECT_THAT(rows(r.index, "SELECT slug, name, aliases, meeting_count FROM people"),
              ElementsAre(ElementsAre("sam-park", "Sam Park", R"(["Sam"])", "1")));
  // The done items produce no commitment rows, and Zed Quinn, named only by a done item, gets no
  // person row.
  EXPECT_EQ(r.stats->commitment_count, 0u);
}

// The first note is built without `fm`. Its own type line gives content type "memo", and its date
// carries an explicit offset.
TEST_F(RebuildTest, MeetingAndDecisionRows) {
  markdown::testing::ScopedTimeZone zone("America/New_York");
  const std::string extra =
      "type: memo\nduration: 1h30m\n"
      "decisions:\n"
      "  - {text: Ship in May, topic: Launch, authority: Ana}\n"
      "  - {text: Keep the name}\n";
  auto r = rebuild({
      source("a.md", note_text("title: Plan\ndate: 2024-05-01T10:00:00.250-04:00\n" + extra)),
      source("b.md", note_text(fm("Quick", "duration: 90\n", "2024-01-02T03:04:05.000001Z"))),
  });
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  // A date that already has an offset is stored as written, fraction included. The Z date is
  // turned into New York local time, keeping its microseconds. "1h30m" is 5400 seconds, and a bare
  // 90 has no unit, so it is stored as NULL.
  EXPECT_THAT(rows(r.index, "SELECT path, title, date, duration_secs, content_type FROM meetings ORDER BY id"),
              ElementsAre(ElementsAre("/__pellora_graph_source/a.md", "Plan", "2024-05-01T10:00:00.250-04:00",
                                      "5400", "memo"),
                          ElementsAre("/__pellora_graph_source/b.md", "Quick", "2024-01-01T22:04:05.000001-05:00",
                                      "NULL", "meeting")));
  // Both decisions belong to meeting 1, and the one without topic or authority stores NULL for
  // both.
  EXPECT_THAT(rows(r.index, "SELECT meeting_id, text, topic, authority FROM decisions ORDER BY id"),
              ElementsAre(ElementsAre("1", "Ship in May", "Launch", "Ana"),
                          ElementsAre("1", "Keep the name", "NULL", "NULL")));
}

// Topics come from the lowercased tags, a decision topic, a word of the title and the calendar
// event. The empty tag still yields a topic with an empty name.
TEST_F(RebuildTest, TopicsFromTagsDecisionsTitleAndCalendarEvent) {
  auto r = rebuild({
      source("a.md", note_text(fm("\"Weekly sync: Budget review\"",
                                  "tags: [Roadmap, \"\"]\ncalendar_event: Pricing chat\n"
                                  "decisions:\n  - {text: Ship, topic: roadmap}\n"))),
      source("b.md", note_text(fm("Roadmap", "tags: [roadmap]\n"))),
  });
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  // "Roadmap" as tag, as decision topic and in b.md's title and tag collapses to one topic. That
  // gives 4 topics, with meeting 2 linked only to id 4.
  EXPECT_EQ(r.stats->topic_count, 4u);
  EXPECT_THAT(rows(r.index, "SELECT id, name FROM topics ORDER BY id"),
              ElementsAre(ElementsAre("1", ""), ElementsAre("2", "budget"), ElementsAre("3", "pricing"),
                          ElementsAre("4", "roadmap")));
  EXPECT_THAT(rows(r.index, "SELECT meeting_id, topic_id FROM meeting_topics ORDER BY meeting_id, topic_id"),
              ElementsAre(ElementsAre("1", "1"), ElementsAre("1", "2"), ElementsAre("1", "3"),
                          ElementsAre("1", "4"), ElementsAre("2", "4")));
}

// Jon/John form a cluster of similar names, while Ana and Ana Lima are reported as a suggested
// pair.
TEST_F(RebuildTest, AliasStatisticsOnlyWhenAsked) {
  auto notes = [] {
    return std::vector<PolicyGraphSource>{source("a.md", note_text(fm("A", "attendees: [Jon, Ana]\n"))),
                                          source("b.md", note_text(fm("B", "attendees: [John, Ana Lima]\n")))};
  };
  auto with = rebuild(notes(), {}, true);
  ASSERT_TRUE(with.stats.ok()) << with.stats.error().message();
  ASSERT_EQ(with.stats->alias_suggestions.size(), 1u);
  EXPECT_EQ(with.stats->alias_suggestions[0].name_a, "Ana");
  EXPECT_EQ(with.stats->alias_suggestions[0].name_b, "Ana Lima");
  ASSERT_EQ(with.stats->alias_clusters.size(), 1u);
  EXPECT_THAT(with.stats->alias_clusters[0].members, ElementsAre("John", "Jon"));
  EXPECT_THAT(with.stats->alias_clusters[0].slugs, ElementsAre("john", "jon"));

  auto without = rebuild(notes(), {}, false);
  ASSERT_TRUE(without.stats.ok());
  EXPECT_TRUE(without.stats->alias_suggestions.empty());
  EXPECT_TRUE(without.stats->alias_clusters.empty());
  EXPECT_LT(without.counters.items, with.counters.items);  // the passes charge their pairs
}

// The two field cases are one byte over MAX_ENTITY_FIELD_BYTES: once as an attendee and once as
// decision text. Each case must fail as an I/O error with its fixed message.
TEST_F(RebuildTest, FailuresEndTheRebuild) {
  const std::string long_name(MAX_ENTITY_FIELD_BYTES + 1, 'a');
  struct Case {
    std::string frontmatter;
    bool deadline_passed;
    std::string message;
  };
  for (const Case& c : {
           Case{fm("A", "attendees: [" + long_name + "]\n"), false, "graph entity field budget exceeded"},
           Case{fm("A", "decisions:\n  - {text: " + long_name + "}\n"), false, "graph entity field budget exceeded"},
           Case{fm("A", ""), true, "graph corpus resource budget or deadline exceeded"},
       }) {
    // The budget is built from the current monotonic time, so its deadline has already passed when
    // the note is charged.
    const CorpusBudget budget = c.deadline_passed ? CorpusBudget{monotonic_now()} : new_corpus_budget();
    auto r = rebuild({source("a.md", note_text(c.frontmatter))}, {}, false, budget);
    ASSERT_FALSE(r.stats.ok());
    EXPECT_TRUE(r.stats.error().is_io());
    EXPECT_EQ(r.stats.error().message(), c.message);
  }
}

// A person's row is written once, after the last note, yet a row that outgrows SQLite's length limit
// still fails the rebuild at the note that made it too long, as a row written at every note would:
// a row of exactly the limit is written, one byte more is refused there, before a later note's own
// failure. The known person "Ann" (slug "ann") brings her aliases to the note that names her; her row's
// record holds an 11-byte header, "ann", "Ann", the aliases' JSON and the date twice (25 bytes each),
// and her count of 1 takes no byte.
TEST_F(RebuildTest, APersonsRowPastSQLitesLengthLimitFailsAtTheNoteThatMadeIt) {
  constexpr size_t LIMIT = 4'194'304;
  // The 67 bytes of the record besides the aliases are the header, slug, name and two dates. The
  // JSON is sized so the whole row is exactly LIMIT plus `extra`.
  constexpr size_t RECORD_BESIDE_ALIASES = 11 + 3 + 3 + 2 * 25;
  const std::string long_name(MAX_ENTITY_FIELD_BYTES + 1, 'a');
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    // Aliases of 4,000 bytes each take 4,003 bytes of JSON with their quotes and comma; the last one
    // (at most 4,096 bytes, as every name) makes up the rest exactly: JSON = 2 + sum(length + 2) + commas.
    const size_t json = LIMIT - RECORD_BESIDE_ALIASES + extra;
    std::vector<std::string> aliases;
    size_t used = 1;
    // `used` starts at 1 for "[". Each full alias adds 4000 bytes, 2 quotes and a comma. The loop
    // stops once at most 4,099 bytes are left, so the last alias stays within 4,096.
    for (size_t n = 0; json - used > 4'099; ++n) {
      std::string alias = std::to_string(n);
      alias.resize(4000, 'x');
      aliases.push_back(std::move(alias));
      used += 4003;
    }
    std::string last = "z";
    // The 3 bytes are the last alias's two quotes and the closing "]". These make the JSON's
    // length exactly `json`.
    last.resize(json - used - 3, 'y');
    aliases.push_back(last);
    const RebuildVocabulary vocabulary{{{"ann", "Ann", aliases}}, "rev"};
    const PolicyGraphSource naming_ann =
        source("a.md", note_text(fm("A", "attendees: [Ann]\n", "2024-05-01T09:00:00+00:00")));
    auto r = rebuild({naming_ann, source("b.md", note_text(fm("B", "attendees: [" + long_name + "]\n")))},
                     vocabulary);
    ASSERT_FALSE(r.stats.ok());
    // With the row exactly at the limit, the first note passes and the error is the second note's
    // own. One byte more makes SQLite refuse the row at the first note.
    if (extra == 0) {
      // The first note passed; the second fails on its own. Alone, the first is indexed, and SQLite
      // takes the row.
      EXPECT_EQ(r.stats.error().message(), "graph entity field budget exceeded");
      auto alone = rebuild({naming_ann}, vocabulary);
      ASSERT_TRUE(alone.stats.ok()) << alone.stats.error().message();
      EXPECT_EQ(rows(alone.index, "SELECT length(aliases) FROM people"), Rows{{std::to_string(json)}});
    } else {
      EXPECT_TRUE(r.stats.error().is_sqlite());
      EXPECT_EQ(r.stats.error().message(), "string or blob too big");
    }
  }
}

// Distinct five-letter speaker lines, each name charged as five bytes once title-cased.
std::string speaker_lines(size_t count) {
  std::string body;
  body.reserve(count * 11);
  for (size_t n = 0; n < count; ++n) {
    char name[6] = "aaaaa";
    // The name is `n` written in base 26, from the last letter backwards. For example, 27 gives
    // "aaabb". Names stay distinct for every `n` below 26^5.
    for (size_t i = 5, rest = n; i-- > 0; rest /= 26) name[i] = static_cast<char>('a' + rest % 26);
    body += "[" + std::string(name) + " 0:1]\n";
  }
  return body;
}

// A note whose own charges exceed a budget is refused where the running total first passes it,
// after the notes before it, without the work of the rest of the note: the counters show the point.
TEST_F(RebuildTest, ANoteThatAloneExceedsABudgetIsRefusedWhereTheBudgetIsFirstExceeded) {
  // The first note charges 2 items (its attendee and its person) and 3 bytes.
  const PolicyGraphSource first = source("a.md", note_text(fm("A", "attendees: [Ana]\n")));
  struct Case {
    size_t speakers;
    uint64_t items;  // as stored by the failing charge
    uint64_t bytes;
  };
  // In the first case, 1,000,001 items are the first note's 2 plus 999,999 speakers. The failing
  // speaker's text is never charged, so the bytes are 3 plus 5 for each of 999,998 speakers. In
  // the second case all 500,001 speakers are charged, and counting them again among the lists
  // passes the budget.
  for (const Case& c : {
           // Charged one by one: the 999,999th speaker's item passes the budget, before its text (the
           // scan stopped at the 1,000,001st).
           Case{1'000'005, 1'000'001, 3 + 5 * 999'998},
           // Each speaker is charged, then counted again among the note's lists, which passes it.
           Case{500'001, 2 + 2 * 500'001, 3 + 5 * 500'001},
       }) {
    SCOPED_TRACE(c.speakers);
    const PolicyGraphSource note = source("b.md", note_text(fm("B", ""), speaker_lines(c.speakers)));
    auto r = rebuild({first, note, source("c.md", note_text(fm("C", "attendees: [Bo]\n")))});
    ASSERT_FALSE(r.stats.ok());
    EXPECT_EQ(r.stats.error().message(), "graph projection item budget exceeded");
    EXPECT_EQ(r.counters.items, c.items);
    EXPECT_EQ(r.counters.entity_string_bytes, c.bytes);

    // Its people are never resolved: the charges before them fail whatever came first.
    PreparedEntityCache cache;
    // Preparing the note alone, with an empty vocabulary, yields no resolved people. The refusal
    // above therefore comes before any person resolution.
    const PreparedVocabulary known = prepare_vocabulary({});
    EXPECT_FALSE(prepare_note(note, note.content, &known, cache, current_local_offset_text()).people.has_value());
  }
  // Another failure that comes first in note order still wins.
  const PolicyGraphSource long_name =
      source("a.md", note_text(fm("A", "attendees: [" + std::string(MAX_ENTITY_FIELD_BYTES + 1, 'a') + "]\n")));
  // The first note's field failure is reached before the second note's item refusal, and its
  // message is the one reported.
  auto field = rebuild({long_name, source("b.md", note_text(fm("B", ""), speaker_lines(500'001)))});
  ASSERT_FALSE(field.stats.ok());
  EXPECT_EQ(field.stats.error().message(), "graph entity field budget exceeded");
}

// The log sink is a plain function, so what it captures lives in globals. `capture_event` keeps
// only the last event, as level number, target and message, plus its fields.
std::vector<std::pair<std::string, uint64_t>> g_logged_fields;
std::string g_logged_head;

void capture_event(const LogEvent& event) {
  g_logged_head = std::to_string(static_cast<int>(event.level)) + " " + std::string(event.target) + " " +
                  std::string(event.message);
  g_logged_fields.clear();
  for (const LogField& field : event.fields) g_logged_fields.emplace_back(field.name, field.value);
}

TEST_F(RebuildTest, EmitsOneRebuiltEvent) {
  const LogSink previous = install_log_sink(&capture_event);
  auto r = rebuild({source("a.md", note_text(fm("Budget", "attendees: [Jon, John]\n"
                                                          "action_items:\n  - {assignee: Jon, task: Go, status: open}\n")))},
                   {}, true);
  // The previous sink is restored before any assertion, so an assertion that stops the test early
  // cannot leave the capturing sink installed.
  install_log_sink(previous);
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  // People are Jon and John, and the single topic is "budget" from the title. The elapsed time
  // must equal the statistics' own rebuild_ms.
  EXPECT_EQ(g_logged_head, "2 pellora_core::graph Index rebuilt");
  EXPECT_THAT(g_logged_fields, ElementsAre(std::pair<std::string, uint64_t>{"people", 2},
                                           std::pair<std::string, uint64_t>{"meetings", 1},
                                           std::pair<std::string, uint64_t>{"commitments", 1},
                                           std::pair<std::string, uint64_t>{"topics", 1},
                                           std::pair<std::string, uint64_t>{"aliases", 0},
                                           std::pair<std::string, uint64_t>{"elapsed_ms", r.stats->rebuild_ms}));
}

// Only a run of digits followed directly by h, m or s counts. In "1.5h" the "1" has no unit and is
// dropped, leaving 5h = 18000. Uppercase H is not a unit, trailing digits are ignored, and zero,
// no unit, empty input or overflow give nullopt.
TEST(ParseDurationSecs, CountsDigitRunsBeforeUnits) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> secs;
  };
  for (const Case& c : {Case{"1h30m", 5400}, Case{"45m", 2700}, Case{"90", std::nullopt}, Case{"0s", std::nullopt},
                        Case{"1.5h", 18000}, Case{"2H", std::nullopt}, Case{"1h 30m", 5400}, Case{"10s5", 10},
                        Case{"99999999999999999999s", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(parse_duration_secs(c.text), c.secs) << c.text;
  }
}

// An empty slug adds no one. Within a slug, a longer name replaces the current one, and the
// attendee role outranks speaker, which outranks mentioned. The padded " a " and the blank alias
// add nothing beside "A".
TEST(AddNotePerson, MergesBySlug) {
  NotePersonList note_people;
  const std::vector<NotePerson>& people = note_people.list;
  add_note_person(note_people, {"", "Nobody", {}}, ROLE_ATTENDEE);
  add_note_person(note_people, {"ana", "Ana", {"A"}}, ROLE_ATTENDEE);
  add_note_person(note_people, {"ana", " Ana Lima ", {" a ", "Al", "  "}}, ROLE_MENTIONED);
  add_note_person(note_people, {"ana", "Ana Lim", {}}, ROLE_SPEAKER);
  add_note_person(note_people, {"bo", "Bo", {}}, ROLE_MENTIONED);
  add_note_person(note_people, {"bo", "BO", {}}, ROLE_SPEAKER);
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].name, " Ana Lima ");
  EXPECT_THAT(people[0].aliases, ElementsAre("A", "Al"));
  EXPECT_EQ(people[0].role, ROLE_ATTENDEE);
  EXPECT_EQ(people[1].name, "Bo");  // a tie keeps the current name
  EXPECT_EQ(people[1].role, ROLE_SPEAKER);
}

// Compact output with no spaces. Quotes and backslashes are escaped, and non-ASCII bytes pass
// through unchanged.
TEST(AliasesJson, CompactArrayWithEscapes) {
  EXPECT_EQ(aliases_json({}), "[]");
  const std::vector<std::string> aliases = {"A \"B\"", "\xC3\xA9\\"};
  EXPECT_EQ(aliases_json(aliases), "[\"A \\\"B\\\"\",\"\xC3\xA9\\\\\"]");
}

}  // namespace
}  // namespace pellora::graph
