/*
 * Exercises people_projection against IndexBuilder indexes. It covers days_since over fixed RFC
 * 3339 texts, and rank_people for scoring, ordering, both modes, limits, row budgets and the
 * deadline. It also runs compare_commitment_rows through a stable sort, and checks which
 * commitments project_people returns and in what order. Expected values are traced by hand from
 * the scoring formula and the orderings, so a change to either shows up as a concrete number or
 * sequence.
 */
#include "core/graph/projections/people_projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/graph/index/manual_clock.h"
#include "core/graph/index/wall_clock.h"
#include "core/graph/projections/testing/index_builder.h"

namespace pellora::graph {
namespace {

using testing::IndexBuilder;
using testing::rfc3339_hours_ago;

// The deadline test uses a manual clock; every other call takes this deadline, which the tests do
// not expect to reach.
MonotonicInstant far_deadline() { return deadline_from_now(); }

// Slugs keep the rank order, so one comparison checks both membership and order.
std::vector<std::string> slugs_of(const std::vector<PersonRow>& rows) {
  std::vector<std::string> out;
  for (const PersonRow& row : rows) out.push_back(row.slug);
  return out;
}

std::vector<std::string> texts_of(const std::vector<CommitmentRow>& rows) {
  std::vector<std::string> out;
  for (const CommitmentRow& row : rows) out.push_back(row.text);
  return out;
}

// now is 2026-01-22 00:00 UTC, and every readable case is cut to whole hours before the division
// by 24.
TEST(DaysSinceTest, WholeHoursOverTwentyFourFromRfc3339Text) {
  using namespace std::chrono;
  const WallInstant now = sys_days(year(2026) / 1 / 22);
  struct Case {
    const char* last_seen;
    double days;
  };
  // Fractions: .5 s past 23:59:59 still leaves 504 whole hours. One nanosecond past midnight
  // leaves 503 h 59 min 59.999999999 s, truncated to 503.
  const Case cases[] = {
      {"2026-01-01T00:00:00+00:00", 21.0},              // 504 hours
      {"2025-12-31T23:00:00Z", 505.0 / 24.0},           // 505 hours
      {"2025-12-31T23:00:01z", 21.0},                   // 504 h 59 min 59 s: hours truncate
      {"2026-01-01T01:00:00+01:00", 21.0},              // the offset counts
      {"2025-12-31T19:00:00-05:00", 21.0},
      {"2025-12-31 23:59:59.5+00:00", 21.0},            // blank separator, fraction
      {"2026-01-01T00:00:00.000000001Z", 503.0 / 24.0},
      {"2025-12-31T23:59:60Z", 21.0},                   // leap second
      {"2026-02-01T00:00:00+00:00", 0.0},               // the future counts as now
      {"2026-01-22T00:59:59+00:00", 0.0},
      {"2026-01-01", UNREADABLE_DAYS_SINCE},
      {"2026-01-01T00:00:00", UNREADABLE_DAYS_SINCE},  // no offset
      {"2026-02-30T00:00:00Z", UNREADABLE_DAYS_SINCE},
      {"2026-01-01T00:00:00.Z", UNREADABLE_DAYS_SINCE},
      {"2026-01-01T00:00:00+24:00", UNREADABLE_DAYS_SINCE},
      {" 2026-01-01T00:00:00Z", UNREADABLE_DAYS_SINCE},
      {"", UNREADABLE_DAYS_SINCE},
  };
  for (const Case& c : cases) {
    // Exact equality holds because expected and actual come from the same whole-hours-over-24
    // division.
    EXPECT_EQ(days_since(c.last_seen, now), c.days) << c.last_seen;
  }
}

// Ana attends both meetings, so budget and hiring count twice and roadmap and zebra once. Bo's
// mention of m3 brings no launch topic. Cy is only mentioned and Dee attends nothing, so both
// score 0. Eve's meeting_count of 0 keeps her out of the people SELECT.
TEST(RankPeopleTest, ScoresAndOrdersRowsAndSkipsPeopleWithoutMeetings) {
  IndexBuilder b;
  const std::string thirty_days = rfc3339_hours_ago(720);
  const int64_t ana = b.person("ana", "Ana", 2, thirty_days);
  const int64_t bo = b.person("bo", "Bo", 2, thirty_days);
  b.person("dee", "Dee", 5, thirty_days);
  const int64_t cy = b.person("cy", "Cy", 5, "not a date");
  b.person("eve", "Eve", 0, thirty_days);  // only mentioned
  const int64_t m1 = b.meeting("/s/1.md", "One", "2026-01-01T10:00:00+00:00");
  const int64_t m2 = b.meeting("/s/2.md", "Two", "2026-01-02T10:00:00+00:00");
  const int64_t m3 = b.meeting("/s/3.md", "Three", "2026-01-03T10:00:00+00:00");
  b.attend(ana, m1);
  b.attend(ana, m2, "speaker");
  b.attend(bo, m2);
  b.attend(bo, m3, "mentioned");  // mentions bring no topics
  b.attend(cy, m1, "mentioned");
  for (const char* t : {"roadmap", "budget", "hiring", "zebra"}) b.topic(m1, t);
  for (const char* t : {"budget", "hiring"}) b.topic(m2, t);
  b.topic(m3, "launch");
  b.commitment(m1, ana, "Send notes");
  b.commitment(m2, ana, "Book room", "stale");
  b.commitment(m2, ana, "Old thing", "done");
  b.commitment(m2, bo, "Draft plan");

  GraphResult<std::vector<PersonRow>> rows =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kRelationshipMap, 10);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Ana 1/(30/30+1) x 2 x 1 = 1.0; Bo two topics: 1.0 x 2/3; Cy and Dee have no topics and score
  // 0, then meeting count ties and slug decides.
  ASSERT_EQ(slugs_of(*rows), (std::vector<std::string>{"ana", "bo", "cy", "dee"}));
  const PersonRow& a = (*rows)[0];
  EXPECT_EQ(a.name, "Ana");
  EXPECT_EQ(a.meeting_count, 2);
  EXPECT_EQ(a.last_seen, thirty_days);
  EXPECT_EQ(a.days_since, 30.0);
  // Send notes (open) and Book room (stale) count; Old thing is done.
  EXPECT_EQ(a.open_commitments, 2);
  EXPECT_EQ(a.top_topics, (std::vector<std::string>{"budget", "hiring", "roadmap"}));
  EXPECT_EQ(a.score, 1.0);
  EXPECT_FALSE(a.losing_touch);
  const PersonRow& bo_row = (*rows)[1];
  EXPECT_EQ(bo_row.top_topics, (std::vector<std::string>{"budget", "hiring"}));
  EXPECT_EQ(bo_row.score, 1.0 * (2.0 / 3.0));
  EXPECT_EQ(bo_row.open_commitments, 1);
  // Cy's unreadable last_seen gives 999 days, which with 5 meetings marks the row losing touch
  // even in RelationshipMap mode.
  EXPECT_EQ((*rows)[2].days_since, UNREADABLE_DAYS_SINCE);
  EXPECT_TRUE((*rows)[2].losing_touch);
  EXPECT_EQ((*rows)[2].score, 0.0);
  EXPECT_TRUE((*rows)[2].top_topics.empty());
  // Dee: 30 days is past 21, and 5 meetings is at least 3.
  EXPECT_TRUE((*rows)[3].losing_touch);

  // Bounded: the best rows survive whatever the scan order.
  GraphResult<std::vector<PersonRow>> two =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kRelationshipMap, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(slugs_of(*two), (std::vector<std::string>{"ana", "bo"}));
}

TEST(RankPeopleTest, TopicFactorAndTopicOrder) {
  IndexBuilder b;
  const std::string thirty_days = rfc3339_hours_ago(720);
  const int64_t ana = b.person("ana", "Ana", 2, thirty_days);
  const int64_t m1 = b.meeting("/s/1.md", "One", "2026-01-01T10:00:00+00:00");
  const int64_t m2 = b.meeting("/s/2.md", "Two", "2026-01-02T10:00:00+00:00");
  b.attend(ana, m1);
  b.attend(ana, m2);
  b.topic(m1, "zeta");
  b.topic(m2, "zeta");
  b.topic(m1, "Alpha");  // byte order: capitals first

  GraphResult<std::vector<PersonRow>> rows =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kRelationshipMap, 1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // zeta appears in both meetings (count 2) and leads. Byte order decides only between equal
  // counts.
  EXPECT_EQ((*rows)[0].top_topics, (std::vector<std::string>{"zeta", "Alpha"}));
  // Two topics: recency 0.5 × 2 meetings × 2/3.
  EXPECT_EQ((*rows)[0].score, 1.0 * (2.0 / 3.0));
}

// Losing touch needs at least three meetings and strictly more than 21 days. at-504 sits at
// exactly 21.0 and is left out, two-meetings is filtered by the SELECT, and the unreadable date
// counts as 999 days. Both kept rows score 0 and tie on meetings, so slug order puts at-505 first.
TEST(RankPeopleTest, LosingTouchStartsAfterTwentyOneWholeDays) {
  ManualWallClock clock(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) +
                        std::chrono::milliseconds(999));
  IndexBuilder b;
  b.person("at-504", "At 504", 3, rfc3339_hours_ago(504));
  b.person("at-505", "At 505", 3, rfc3339_hours_ago(505));
  b.person("two-meetings", "Two", 2, rfc3339_hours_ago(2000));
  b.person("unreadable", "Unreadable", 3, "yesterday");

  GraphResult<std::vector<PersonRow>> rows =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kLosingTouch, 10);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(slugs_of(*rows), (std::vector<std::string>{"at-505", "unreadable"}));
  EXPECT_EQ((*rows)[0].days_since, 505.0 / 24.0);
  for (const PersonRow& row : *rows) EXPECT_TRUE(row.losing_touch);
}

TEST(RankPeopleTest, LimitsAndScanBudget) {
  IndexBuilder b;
  // Nobody here is losing touch: LosingTouch reads every row and keeps none.
  b.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO people (slug, name, first_seen, last_seen, meeting_count) "
        "SELECT 'p' || i, 'P' || i, '2999-01-01T00:00:00+00:00', '2999-01-01T00:00:00+00:00', 3 "
        "FROM n");
  // With last_seen in 2999 every days_since clamps to 0, so nobody qualifies, and a limit of
  // 10,000 is accepted.
  GraphResult<std::vector<PersonRow>> full =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kLosingTouch, 10000);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_TRUE(full->empty());

  b.person("one-more", "One More", 3, "2999-01-01T00:00:00+00:00");
  // A 10,001st row fails the scan in both modes, because rows read are counted, not rows kept.
  for (PeopleRankMode mode : {PeopleRankMode::kLosingTouch, PeopleRankMode::kRelationshipMap}) {
    GraphResult<std::vector<PersonRow>> over = rank_people(b.index(), far_deadline(), mode, 5);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "graph relationship scan budget exceeded");
  }

  // 10,001 is above MAX_PROJECTION_LIMIT and is refused before any statement.
  GraphResult<std::vector<PersonRow>> too_many =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kRelationshipMap, 10001);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message(), "graph relationship result limit exceeded");

  // Limit 0 runs no statement at all: it answers even without a people table.
  b.sql("DROP TABLE people");
  GraphResult<std::vector<PersonRow>> none =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kRelationshipMap, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The recent person is read but not losing touch, so LosingTouch never prepares the topic or count
// statements. RelationshipMap must read topics and hits the dropped table.
TEST(RankPeopleTest, LosingTouchRunsNoFurtherStatementForDroppedPeople) {
  IndexBuilder b;
  b.person("recent", "Recent", 3, rfc3339_hours_ago(1));
  // Any topic or commitment statement would now fail.
  b.sql("DROP TABLE meeting_topics; DROP TABLE commitments");
  GraphResult<std::vector<PersonRow>> rows =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kLosingTouch, 5);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_TRUE(rows->empty());
  GraphResult<std::vector<PersonRow>> map =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kRelationshipMap, 5);
  ASSERT_FALSE(map.ok());
  EXPECT_TRUE(map.error().is_sqlite());
}

// 100,000 topic links on Ana's one meeting all count 1, so the three smallest names by byte order
// win: t1, t10, t100. One more link is the 100,001st row and fails the per-person budget.
TEST(RankPeopleTest, TopicAssociationBudgetPerPerson) {
  IndexBuilder b;
  const int64_t ana = b.person("ana", "Ana", 1, rfc3339_hours_ago(1));
  const int64_t m = b.meeting("/s/1.md", "One", "2026-01-01T10:00:00+00:00");
  b.attend(ana, m);
  b.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO topics (name) SELECT 't' || i FROM n");
  b.sql("INSERT INTO meeting_topics (meeting_id, topic_id) SELECT 1, id FROM topics");
  GraphResult<std::vector<PersonRow>> at_cap =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kRelationshipMap, 1);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message();
  EXPECT_EQ((*at_cap)[0].top_topics, (std::vector<std::string>{"t1", "t10", "t100"}));

  b.topic(m, "one more");
  GraphResult<std::vector<PersonRow>> over =
      rank_people(b.index(), far_deadline(), PeopleRankMode::kRelationshipMap, 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "graph topic-association budget exceeded");
}

// The deadline is the manual clock's current instant, already reached. An empty table never
// reaches the per-row check, while one row fails it at once.
TEST(RankPeopleTest, PassedDeadlineEndsTheScanAtTheFirstRow) {
  ManualMonotonicClock clock;
  IndexBuilder b;
  GraphResult<std::vector<PersonRow>> empty =
      rank_people(b.index(), clock.now(), PeopleRankMode::kRelationshipMap, 5);
  ASSERT_TRUE(empty.ok());  // no row, no check
  b.person("ana", "Ana", 1, rfc3339_hours_ago(1));
  GraphResult<std::vector<PersonRow>> late =
      rank_people(b.index(), clock.now(), PeopleRankMode::kRelationshipMap, 5);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "graph corpus resource budget or deadline exceeded");
}

// `expected` is the kept order; it is reversed, then stable-sorted by compare > 0, which must
// restore it. The nameless "a" row precedes Ann's because an absent name comes first, and Ann's
// action_item row precedes the intent one.
TEST(CompareCommitmentRowsTest, DescendingOrderIsDateThenTextNameAndTypeAscending) {
  auto row = [](std::string date, std::string text, std::optional<std::string> name,
                std::string type) {
    CommitmentRow r;
    r.meeting_date = std::move(date);
    r.text = std::move(text);
    r.person_name = std::move(name);
    r.commitment_type = std::move(type);
    return r;
  };
  const std::vector<CommitmentRow> expected = {
      row("2026-02", "b", "Zed", "intent"),
      row("2026-01", "a", std::nullopt, "intent"),
      row("2026-01", "a", "Ann", "action_item"),
      row("2026-01", "a", "Ann", "intent"),
      row("2026-01", "b", std::nullopt, "action_item"),
  };
  std::vector<CommitmentRow> sorted(expected.rbegin(), expected.rend());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
    return compare_commitment_rows(x, y) > 0;
  });
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sorted[i].text, expected[i].text) << i;
    EXPECT_EQ(sorted[i].person_name, expected[i].person_name) << i;
    EXPECT_EQ(sorted[i].commitment_type, expected[i].commitment_type) << i;
  }
  // Identical rows compare equal, the case the tie rule for inserting commitments depends on.
  EXPECT_EQ(compare_commitment_rows(expected[2], expected[2]), std::strong_ordering::equal);
}

// Ana, Bo and Cy share last_seen and the single topic alpha, so their scores follow meeting counts
// 3, 2, 1. Ana has an open and a stale commitment, Bo and Cy one each, and there is one with no
// person and one that is done.
class ProjectPeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string recent = rfc3339_hours_ago(24);
    ana_ = b_.person("ana", "Ana", 3, recent);
    bo_ = b_.person("bo", "Bo", 2, recent);
    cy_ = b_.person("cy", "Cy", 1, recent);
    m1_ = b_.meeting("/s/1.md", "Kickoff", "2026-01-01T10:00:00+00:00");
    m2_ = b_.meeting("/s/2.md", "Review", "2026-01-05T10:00:00+00:00");
    for (int64_t p : {ana_, bo_, cy_}) b_.attend(p, m1_);
    b_.topic(m1_, "alpha");
    b_.commitment(m1_, ana_, "Write the plan", "open", "action_item", "2026-02-01");
    b_.commitment(m2_, ana_, "Ship it", "stale", "intent");
    b_.commitment(m1_, bo_, "Call vendor");
    b_.commitment(m2_, cy_, "Cy's task");
    b_.commitment(m2_, std::nullopt, "Nobody's task");
    b_.commitment(m2_, ana_, "Closed", "done");
  }

  IndexBuilder b_;
  int64_t ana_ = 0, bo_ = 0, cy_ = 0, m1_ = 0, m2_ = 0;
};

TEST_F(ProjectPeopleTest, CommitmentsBelongToReturnedPeopleOnly) {
  RebuildStats stats;
  stats.meeting_count = 2;
  GraphResult<PeopleProjection> p = project_people(b_.index(), 2, true, stats, far_deadline());
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(p->stats.has_value());
  EXPECT_EQ(p->stats->meeting_count, 2u);
  EXPECT_EQ(slugs_of(p->people), (std::vector<std::string>{"ana", "bo"}));
  // Cy is not returned and the person-less commitment has no slug: neither appears. At most
  // `limit` rows, newest meeting first.
  EXPECT_EQ(texts_of(p->commitments), (std::vector<std::string>{"Ship it", "Call vendor"}));
  // The open rows of Ana and Bo run Ship it (01-05), then Call vendor and Write the plan (both
  // 01-01, text ascending). The limit of 2 cuts the last.
  const CommitmentRow& ship = p->commitments[0];
  EXPECT_EQ(ship.status, "stale");
  EXPECT_EQ(ship.due_date, std::nullopt);
  EXPECT_EQ(ship.created_at, "2026-01-05T10:00:00+00:00");
  EXPECT_EQ(ship.commitment_type, "intent");
  EXPECT_EQ(ship.meeting_title, "Review");
  EXPECT_EQ(ship.meeting_date, "2026-01-05T10:00:00+00:00");
  EXPECT_EQ(ship.person_name, "Ana");

  GraphResult<PeopleProjection> three = project_people(b_.index(), 3, true, std::nullopt,
                                                       far_deadline());
  ASSERT_TRUE(three.ok());
  EXPECT_FALSE(three->stats.has_value());
  // With Cy returned, Cy's task ties Ship it on date and leads by text. Nobody's task has no
  // person row to join and never appears.
  EXPECT_EQ(texts_of(three->commitments),
            (std::vector<std::string>{"Cy's task", "Ship it", "Call vendor"}));
}

TEST_F(ProjectPeopleTest, CommitmentsOnlyWhenAskedAndLimitChecked) {
  GraphResult<PeopleProjection> without = project_people(b_.index(), 5, false, std::nullopt,
                                                         far_deadline());
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->people.size(), 3u);
  EXPECT_TRUE(without->commitments.empty());

  // Limit 0 returns no people, so no commitment statement runs.
  GraphResult<PeopleProjection> zero = project_people(b_.index(), 0, true, std::nullopt,
                                                      far_deadline());
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->people.empty());
  EXPECT_TRUE(zero->commitments.empty());

  GraphResult<PeopleProjection> over = project_people(b_.index(), 10001, true, std::nullopt,
                                                      far_deadline());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "graph people projection limit exceeded");
}

TEST_F(ProjectPeopleTest, EqualCommitmentsGoBeforeTheLastEqualRow) {
  // Same meeting date, text, person and type: equal under the ordering, told apart by title.
  const int64_t m3 = b_.meeting("/s/3.md", "Third", "2026-03-01T10:00:00+00:00");
  const int64_t m4 = b_.meeting("/s/4.md", "Fourth", "2026-03-01T10:00:00+00:00");
  const int64_t m5 = b_.meeting("/s/5.md", "Fifth", "2026-03-01T10:00:00+00:00");
  // Read as Third, Fourth, Fifth, each equal row goes before the last equal one: [Third], then
  // [Fourth, Third], then [Fourth, Fifth, Third]. All three have the newest date, so they lead the
  // list.
  for (int64_t m : {m3, m4, m5}) b_.commitment(m, bo_, "Same");
  GraphResult<PeopleProjection> p = project_people(b_.index(), 10, true, std::nullopt,
                                                   far_deadline());
  ASSERT_TRUE(p.ok());
  std::vector<std::string> titles;
  for (const CommitmentRow& row : p->commitments) {
    if (row.text == "Same") titles.push_back(row.meeting_title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Fourth", "Fifth", "Third"}));
}

TEST_F(ProjectPeopleTest, CommitmentScanBudgetCountsEveryOpenRow) {
  b_.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9995) "
         "INSERT INTO commitments (meeting_id, person_id, text, created_at, commitment_type) "
         "SELECT 1, 3, 'c' || i, 'x', 'intent' FROM n");
  // 4 open rows with a person before, 9,995 of Cy's now: 9,999 read.
  GraphResult<PeopleProjection> at_cap = project_people(b_.index(), 1, true, std::nullopt,
                                                        far_deadline());
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message();
  // Cy is not returned at limit 1, yet Cy's rows are read and counted.
  b_.commitment(m1_, cy_, "one more");
  GraphResult<PeopleProjection> still = project_people(b_.index(), 1, true, std::nullopt,
                                                       far_deadline());
  ASSERT_TRUE(still.ok()) << still.error().message();  // exactly 10,000 read
  // This is the 10,001st open row read, so the scan fails.
  b_.commitment(m1_, cy_, "and another");
  GraphResult<PeopleProjection> over = project_people(b_.index(), 1, true, std::nullopt,
                                                      far_deadline());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "graph commitment scan budget exceeded");
}

}  // namespace
}  // namespace pellora::graph
