/*
 * Tests selector resolution, the person profile and the commitment listing over small indexes
 * filled row by row through IndexBuilder and, where needed, raw SQL. Each test builds its own
 * index, so no rows carry over from one test to the next. The resolver cases fix how slugs, names
 * and aliases match, when two matches are an error, and when unreadable aliases or too many rows
 * fail a whole lookup. The profile and commitment cases fix sort orders, per-list caps, which
 * attendance roles and statuses count, and which failures the commitment listing reports.
 */
#include "core/graph/projections/person_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/projections/testing/index_builder.h"
#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

using testing::IndexBuilder;

// A fresh deadline for each call; none of these tests expects to run out of time, so only row and
// result budgets can fail here.
MonotonicInstant far_deadline() { return deadline_from_now(); }

// A failed lookup fails the test with its selector and message, then returns nullopt, so the
// case's own comparison still runs.
std::optional<int64_t> resolve(IndexBuilder& b, std::string_view selector) {
  GraphResult<std::optional<int64_t>> id = resolve_person_selector(b.index(), selector,
                                                                   far_deadline());
  EXPECT_TRUE(id.ok()) << selector << ": " << id.error().message();
  return id.ok() ? *id : std::nullopt;
}

TEST(ResolvePersonSelectorTest, SlugNameOrAliasNamesOnePerson) {
  IndexBuilder b;
  // Ana's name holds two blanks and an accented letter, and her aliases are a JSON array; Bo's
  // aliases are an empty array padded with blanks, which must still be accepted.
  const int64_t ana = b.person("ana-maria", "Ana  María", 1, "x", R"(["Annie B", "Nana"])");
  const int64_t bo = b.person("bo", "Bo Lee", 1, "x", " [ ] ");
  struct Case {
    const char* selector;
    std::optional<int64_t> id;
  };
  // Matching trims the selector and treats any run of white space as one blank, but never splits
  // or extends a slug: "b o" misses "bo" and "ana-maria-x" misses "ana-maria". Case folding also
  // reaches the accented letter, as "ANA\n MARÍA" shows.
  const Case cases[] = {
      {"ANA-Maria", ana},        // slug, ASCII case ignored
      {"  bo\t", bo},            // surrounding blanks ignored
      {"ana maría", ana},        // name: case and runs of blanks ignored
      {"ANA\n MARÍA", ana},
      {"annie   b", ana},        // alias in the same sense
      {"NANA", ana},
      {"bo lee", bo},
      {"b o", std::nullopt},
      {"ana-maria-x", std::nullopt},
      {"Nobody", std::nullopt},
      {"  \t ", std::nullopt},   // only white space names nobody
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(b, c.selector), c.id) << c.selector;
}

// "dana" is one person's slug and another's name; "Dana Smith" is one person's name and another's
// alias. Either way two distinct people match, and the resolver reports this rather than picking
// one.
TEST(ResolvePersonSelectorTest, TwoMatchingPeopleAreAmbiguous) {
  IndexBuilder b;
  b.person("dana", "Dana Smith", 1, "x");
  b.person("ds", "Dana", 1, "x");
  b.person("lee", "Lee", 1, "x", R"(["Dana Smith"])");
  for (const char* selector : {"dana", "Dana Smith"}) {
    GraphResult<std::optional<int64_t>> id =
        resolve_person_selector(b.index(), selector, far_deadline());
    ASSERT_FALSE(id.ok()) << selector;
    EXPECT_EQ(id.error().message(), "graph person selector is ambiguous");
  }
}

TEST(ResolvePersonSelectorTest, UnverifiableAliasesFailEverySelector) {
  // Each value is malformed JSON, not an array, an array holding a non-string, or a string with a
  // lone surrogate escape; none may be accepted.
  for (const char* aliases : {R"(["ok", 3])", "{}", R"("Ana")", "[", "null", R"(["a"] x)",
                              R"(["\ud800"])"}) {
    IndexBuilder b;
    b.person("ana", "Ana", 1, "x");
    b.person("zed", "Zed", 1, "x", aliases);
    // Zed's bad aliases fail even "ana", which Ana's earlier, valid row would answer, and
    // "nobody": the lookup reads past a match and fails on any row whose aliases cannot be
    // verified.
    for (const char* selector : {"ana", "zed", "nobody"}) {
      GraphResult<std::optional<int64_t>> id =
          resolve_person_selector(b.index(), selector, far_deadline());
      ASSERT_FALSE(id.ok()) << aliases << " / " << selector;
      EXPECT_EQ(id.error().message(), "graph person aliases could not be verified");
    }
  }
  // A NULL aliases column is a database error.
  IndexBuilder b;
  // Raw SQL stores a NULL aliases value that the builder would not write; it surfaces as a SQLite
  // error, not as an alias verification error.
  b.sql("INSERT INTO people (slug, name, aliases, first_seen, last_seen) "
        "VALUES ('ana', 'Ana', NULL, 'x', 'x')");
  GraphResult<std::optional<int64_t>> id = resolve_person_selector(b.index(), "ana",
                                                                   far_deadline());
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().is_sqlite());
}

TEST(ResolvePersonSelectorTest, RowBudgetCountsEveryRow) {
  IndexBuilder b;
  // A recursive CTE inserts 10,000 people, slugs p1 to p10000.
  b.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO people (slug, name, first_seen, last_seen) "
        "SELECT 'p' || i, 'P' || i, 'x', 'x' FROM n");
  // At exactly 10,000 rows the lookup still succeeds.
  EXPECT_TRUE(resolve(b, "p77").has_value());
  // One more row makes the same lookup fail although p77 is unchanged: the budget counts every row
  // read, not matches.
  b.person("one-more", "One More", 1, "x");
  GraphResult<std::optional<int64_t>> id = resolve_person_selector(b.index(), "p77",
                                                                   far_deadline());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "graph person-selector row budget exceeded");
}

class PersonProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ana attends seven meetings plus one where she is only mentioned; Bo attends only the first.
    ana_ = b_.person("ana", "Ana Silva", 7, "x", R"(["Annie"])");
    bo_ = b_.person("bo", "Bo", 1, "x");
    // Seven meetings; two share a date and order by path component by component.
    const char* dates[] = {"2026-01-01T09:00:00+00:00", "2026-01-02T09:00:00+00:00",
                           "2026-01-03T09:00:00+00:00", "2026-01-04T09:00:00+00:00",
                           "2026-01-05T09:00:00+00:00"};
    for (int i = 0; i < 5; ++i) {
      meetings_.push_back(b_.meeting("/s/m" + std::to_string(i) + ".md",
                                     "Meeting " + std::to_string(i), dates[i], "meeting"));
    }
    // This and the next meeting share m4's date, so three meetings tie there. Their paths order
    // differently compared as whole strings than component by component.
    same_a_ = b_.meeting("/s/a.b/c.md", "Same A", "2026-01-05T09:00:00+00:00", "one_on_one");
    same_b_ = b_.meeting("/s/a/b.md", "Same B", "2026-01-05T09:00:00+00:00", "one_on_one");
    // The newest meeting, but Ana's role there is "mentioned", so the profile leaves out the
    // meeting, its decision and its topic.
    mentioned_ = b_.meeting("/s/mention.md", "Mentioned", "2026-02-01T09:00:00+00:00");
    for (int64_t m : meetings_) b_.attend(ana_, m);
    b_.attend(ana_, same_a_, "speaker");
    b_.attend(ana_, same_b_);
    b_.attend(ana_, mentioned_, "mentioned");
    b_.attend(bo_, meetings_[0]);
  }

  IndexBuilder b_;
  int64_t ana_ = 0, bo_ = 0, same_a_ = 0, same_b_ = 0, mentioned_ = 0;
  std::vector<int64_t> meetings_;
};

TEST_F(PersonProfileTest, SortsCapsAndFillsEveryList) {
  // Twelve open intents over the meetings; the two oldest fall off.
  for (int i = 0; i < 12; ++i) {
    // Task i goes to meeting i % 5, is open when i is odd and stale when even, and only task 11 is
    // an intent, with a due date.
    const int64_t m = meetings_[static_cast<size_t>(i % 5)];
    b_.commitment(m, ana_, "task " + std::to_string(i), i % 2 ? "open" : "stale",
                  i == 11 ? "intent" : "action_item",
                  i == 11 ? std::optional<std::string>("2026-03-01") : std::nullopt);
  }
  // A done commitment and one of Bo's, neither of which may appear among Ana's open intents.
  b_.commitment(meetings_[4], ana_, "finished", "done");
  b_.commitment(meetings_[4], bo_, "not hers");
  for (int i = 0; i < 5; ++i) b_.decision(meetings_[static_cast<size_t>(i)], "d" + std::to_string(i));
  // Two decisions on the same meeting, added out of text order; only the first has an authority.
  b_.decision(same_a_, "b-decision", "CEO");
  b_.decision(same_a_, "a-decision");
  b_.decision(mentioned_, "not attended");
  const char* topic_names[] = {"t1", "t2", "t3", "t4", "t5", "t6"};
  // Topic i lands on meetings 0 up to i % 3, so t1 and t4 get one meeting, t2 and t5 two, t3 and
  // t6 three.
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k <= i % 3; ++k) b_.topic(meetings_[static_cast<size_t>(k)], topic_names[i]);
  }
  b_.topic(mentioned_, "ignored");

  // The selector is Ana's alias with blanks around it.
  GraphResult<PersonProfileProjection> p = project_person_profile(b_.index(), " annie ",
                                                                  far_deadline());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->name, "Ana Silva");

  std::vector<std::string> paths;
  for (const MeetingRef& m : p->recent_meetings) paths.push_back(m.path);
  // Seven attended meetings are capped at five, newest first. The three on 2026-01-05 come first,
  // ordered component by component: "a" before "a.b" before "m4.md". m1 and m0 fall off.
  EXPECT_EQ(paths, (std::vector<std::string>{"/s/a/b.md", "/s/a.b/c.md", "/s/m4.md", "/s/m3.md",
                                             "/s/m2.md"}));
  EXPECT_EQ(p->recent_meetings[1].title, "Same A");
  EXPECT_EQ(p->recent_meetings[1].content_type, "one_on_one");

  // Stale rows count as open. Traced: m4 holds tasks 4 and 9, m3 3 and 8, m2 2 and 7, m1 1, 6 and
  // 11, m0 0, 5 and 10. Only "task 0" fits from m0, since "task 0" < "task 10" < "task 5" in byte
  // order.
  ASSERT_EQ(p->open_intents.size(), 10u);
  std::vector<std::string> whats;
  for (const IntentRow& r : p->open_intents) whats.push_back(r.what);
  // Newest meeting first; same date by text in byte order ("task 9" after "task 4").
  EXPECT_EQ(whats, (std::vector<std::string>{"task 4", "task 9", "task 3", "task 8", "task 2",
                                             "task 7", "task 1", "task 11", "task 6", "task 0"}));
  // Within m1, byte order gives "task 1", "task 11", "task 6", which puts task 11 at index 7.
  const IntentRow& intent = p->open_intents[7];  // "task 11"
  EXPECT_EQ(intent.kind, markdown::IntentKind::Commitment);
  EXPECT_EQ(intent.by_date, "2026-03-01");
  EXPECT_EQ(intent.status, "open");
  EXPECT_EQ(intent.who, "Ana Silva");
  EXPECT_EQ(intent.path, "/s/m1.md");
  EXPECT_EQ(intent.title, "Meeting 1");
  EXPECT_EQ(p->open_intents[0].kind, markdown::IntentKind::ActionItem);
  EXPECT_EQ(p->open_intents[0].status, "stale");
  for (const IntentRow& r : p->open_intents) {
    EXPECT_FALSE(r.who_original.has_value());
    EXPECT_FALSE(r.who_provenance.has_value());
  }

  std::vector<std::string> decisions;
  for (const DecisionRow& d : p->recent_decisions) decisions.push_back(d.what);
  // The pair on /s/a.b/c.md sorts by text and precedes m4's "d4", as its meeting does above. "not
  // attended" is excluded, and the cap of five drops d1 and d0.
  EXPECT_EQ(decisions,
            (std::vector<std::string>{"a-decision", "b-decision", "d4", "d3", "d2"}));
  EXPECT_EQ(p->recent_decisions[1].authority, "CEO");
  EXPECT_FALSE(p->recent_decisions[0].authority.has_value());
  for (const DecisionRow& d : p->recent_decisions) {
    EXPECT_FALSE(d.who.has_value());
    EXPECT_FALSE(d.by_date.has_value());
  }

  // t3 and t6 on three meetings, t2 and t5 on two, t1 and t4 on one.
  std::vector<std::pair<std::string, uint64_t>> topics;
  for (const TopicCount& t : p->top_topics) topics.emplace_back(t.topic, t.count);
  // Five of six topics are kept, by count, then name; t4 falls off, and "ignored" sits only on the
  // mentioned meeting.
  EXPECT_EQ(topics, (std::vector<std::pair<std::string, uint64_t>>{
                        {"t3", 3}, {"t6", 3}, {"t2", 2}, {"t5", 2}, {"t1", 1}}));
}

TEST_F(PersonProfileTest, PersonWithoutMeetingsAndSelectorNamingNobody) {
  // Cy attends no meeting at all.
  const int64_t cy = b_.person("cy", "Cy", 0, "x");
  // The commitment sits on a meeting Cy never attended and still counts as his open intent.
  b_.commitment(meetings_[0], cy, "Cy's task");
  GraphResult<PersonProfileProjection> p = project_person_profile(b_.index(), "CY",
                                                                  far_deadline());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "Cy");
  EXPECT_TRUE(p->recent_meetings.empty());
  ASSERT_EQ(p->open_intents.size(), 1u);
  EXPECT_EQ(p->open_intents[0].what, "Cy's task");
  EXPECT_TRUE(p->recent_decisions.empty());
  EXPECT_TRUE(p->top_topics.empty());

  // A selector naming nobody is not an error. The profile carries the trimmed selector as its
  // name, "" when only blanks remain, and empty lists.
  for (const char* selector : {"  Somebody  Else ", " \t"}) {
    GraphResult<PersonProfileProjection> nobody =
        project_person_profile(b_.index(), selector, far_deadline());
    ASSERT_TRUE(nobody.ok());
    EXPECT_EQ(nobody->name, std::string(trim_whitespace(selector)));
    EXPECT_TRUE(nobody->recent_meetings.empty());
    EXPECT_TRUE(nobody->open_intents.empty());
  }
}

std::vector<std::string> texts_of(const std::vector<CommitmentRow>& rows) {
  std::vector<std::string> out;
  for (const CommitmentRow& row : rows) out.push_back(row.text);
  return out;
}

TEST_F(PersonProfileTest, CommitmentsOfEverybodyOrOfOnePerson) {
  // Three "b task" rows on one meeting differ only in their person: Ana, Bo and nobody.
  b_.commitment(meetings_[1], ana_, "b task", "open", "intent", "2026-05-01");
  b_.commitment(meetings_[1], bo_, "b task");
  b_.commitment(meetings_[1], std::nullopt, "b task");
  b_.commitment(meetings_[1], ana_, "a task", "stale");
  b_.commitment(meetings_[3], bo_, "newest");
  b_.commitment(meetings_[0], ana_, "oldest");
  b_.commitment(meetings_[0], ana_, "done", "done");

  GraphResult<std::vector<CommitmentRow>> all =
      project_commitments(b_.index(), std::nullopt, 10, far_deadline());
  ASSERT_TRUE(all.ok()) << all.error().message();
  // Newest meeting first: m3, then m1's rows by text, then m0; the done row is dropped. Rows tied
  // on text order by person name, with an absent name first.
  EXPECT_EQ(texts_of(*all),
            (std::vector<std::string>{"newest", "a task", "b task", "b task", "b task", "oldest"}));
  EXPECT_EQ((*all)[2].person_name, std::nullopt);  // absent names first
  EXPECT_EQ((*all)[3].person_name, "Ana Silva");
  EXPECT_EQ((*all)[3].due_date, "2026-05-01");
  EXPECT_EQ((*all)[3].commitment_type, "intent");
  EXPECT_EQ((*all)[3].created_at, "2026-01-02T09:00:00+00:00");
  EXPECT_EQ((*all)[3].meeting_title, "Meeting 1");
  EXPECT_EQ((*all)[4].person_name, "Bo");

  GraphResult<std::vector<CommitmentRow>> two =
      project_commitments(b_.index(), std::nullopt, 2, far_deadline());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(texts_of(*two), (std::vector<std::string>{"newest", "a task"}));

  GraphResult<std::vector<CommitmentRow>> hers =
      project_commitments(b_.index(), std::string("ana"), 10, far_deadline());
  ASSERT_TRUE(hers.ok());
  EXPECT_EQ(texts_of(*hers), (std::vector<std::string>{"a task", "b task", "oldest"}));

  // A limit of zero answers empty, both for everybody and for a person who resolves.
  for (const std::optional<std::string>& selector :
       {std::optional<std::string>(), std::optional<std::string>("bo")}) {
    GraphResult<std::vector<CommitmentRow>> none =
        project_commitments(b_.index(), selector, 0, far_deadline());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
  // An unknown person gives an empty answer, not an error.
  GraphResult<std::vector<CommitmentRow>> nobody =
      project_commitments(b_.index(), std::string("nobody"), 10, far_deadline());
  ASSERT_TRUE(nobody.ok());
  EXPECT_TRUE(nobody->empty());
}

TEST_F(PersonProfileTest, CommitmentFailures) {
  // "Bo" now matches bo's slug and name and bob's name.
  b_.person("bob", "Bo", 1, "x");  // "bo" now names two people
  GraphResult<std::vector<CommitmentRow>> ambiguous =
      project_commitments(b_.index(), std::string("Bo"), 10, far_deadline());
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().message(), "graph person selector is ambiguous");

  GraphResult<std::vector<CommitmentRow>> over =
      project_commitments(b_.index(), std::string("Bo"), 10001, far_deadline());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "graph commitment result limit exceeded");
}

}  // namespace
}  // namespace pellora::graph
