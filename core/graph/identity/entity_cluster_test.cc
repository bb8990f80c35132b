/*
 * Tests the alias module: name-pair classification in both argument orders, the single-word check,
 * the banded edit distance on edge cases and against a full table, the clustering rules and
 * deadline, and both passes over a bounded graph index with their results, counter charges and row
 * caps.
 */
#include "core/graph/identity/entity_cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/graph/index/manual_clock.h"

namespace pellora::graph {
namespace {

using Clusters = std::vector<std::vector<size_t>>;

// Turns a verdict into text so that EXPECT_STREQ failures print a readable name.
const char* match_name(NameMatch match) {
  switch (match) {
    case NameMatch::kSame: return "Same";
    case NameMatch::kNear: return "Near";
    case NameMatch::kDistinct: return "Distinct";
  }
  return "?";
}

TEST(EntityClusterTest, ClassifiesNamePairs) {
  struct Case {
    std::string a;
    std::string b;
    NameMatch match;
  };
  // Each case runs in both argument orders below, so classification must be symmetric; the 4096-
  // and 4097-byte pairs fall on either side of the size limit.
  const Case cases[] = {
      {"Jon", "John", NameMatch::kNear},           // k = 1
      {"Jonathan", "Jonathon", NameMatch::kNear},  // k = 2
      {"Jon", "Juan", NameMatch::kDistinct},       // distance 2, k = 1
      {"Kevin", "Kelvan", NameMatch::kDistinct},   // shorter has 5 characters: k = 1
      {"Steven", "Stephen", NameMatch::kNear},     // shorter has 6 characters: k = 2
      {"Marcus", "Marcuses", NameMatch::kNear},
      {"Marcus", "Marcusess", NameMatch::kDistinct},
      {"Jon", "Don", NameMatch::kDistinct},  // first bytes differ
      {"Bo", "Bob", NameMatch::kNear},
      {"Al", "AL", NameMatch::kDistinct},  // equal keys of only 2 characters
      {"Ana Lima", "ana-lima", NameMatch::kSame},
      {"José", "Jose", NameMatch::kSame},
      {"Zoë", "Zoe", NameMatch::kSame},
      {"Søren", "Soren", NameMatch::kDistinct},  // ø does not fold; not both ASCII
      {"Jon Smith", "John Smith", NameMatch::kDistinct},
      {"!!!", "!!!", NameMatch::kDistinct},  // empty keys
      {"Ana", "", NameMatch::kDistinct},
      {"Jo-n", "Jon", NameMatch::kSame},  // punctuation leaves the key
      {std::string(4096, 'a'), std::string(4096, 'a'), NameMatch::kSame},
      {std::string(4097, 'a'), std::string(4097, 'a'), NameMatch::kDistinct},
  };
  for (const Case& c : cases) {
    // Traces only the first 20 bytes of each name so the long cases do not flood the output.
    SCOPED_TRACE(c.a.substr(0, 20) + " / " + c.b.substr(0, 20));
    EXPECT_STREQ(match_name(classify_name_pair(c.a, c.b)), match_name(c.match));
    EXPECT_STREQ(match_name(classify_name_pair(c.b, c.a)), match_name(c.match));
  }
}

TEST(EntityClusterTest, SingleWordCountsFoldedWhitespaceSeparatedWords) {
  EXPECT_TRUE(is_single_word("Ana"));
  EXPECT_TRUE(is_single_word("  O'Neil\t"));
  EXPECT_FALSE(is_single_word("Ana Lima"));
  EXPECT_FALSE(is_single_word("Ana\u00a0Lima"));  // no-break space separates words
  // Empty and whitespace-only names have no words, so neither counts as a single word.
  EXPECT_FALSE(is_single_word(""));
  EXPECT_FALSE(is_single_word("   "));
}

// The reference answer: the full (a+1) by (b+1) table, with no band and no early exit.
size_t levenshtein(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
  }
  return d[a.size()][b.size()];
}

TEST(EntityClusterTest, EditDistanceBandEdges) {
  struct Case {
    std::string a;
    std::string b;
    size_t k;
    bool within;
  };
  // Each case is also checked with the strings swapped; the SIZE_MAX case covers a k at or above
  // the longer length, which returns true before k + 1 is formed.
  const Case cases[] = {
      {"", "", 0, true},
      {"", "ab", 1, false},  // length gap beyond k
      {"", "ab", 2, true},
      {"abc", "abc", 0, true},
      {"abc", "abd", 0, false},
      {"abc", "abcd", 1, true},
      {"abc", "abcde", 1, false},
      {"kitten", "sitting", 3, true},
      {"kitten", "sitting", 2, false},
      {"aaaaaaaaab", "baaaaaaaaa", 2, true},  // the path runs along the band's edges
      {"aaaaaaaaab", "baaaaaaaaa", 1, false},
      {"abcdef", "badcfe", 3, false},
      {"abcdef", "badcfe", 4, true},
      {"ab", "ba", SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b + " k=" + std::to_string(c.k));
    EXPECT_EQ(within_edit_distance(c.a, c.b, c.k), c.within);
    EXPECT_EQ(within_edit_distance(c.b, c.a, c.k), c.within);
  }
}

TEST(EntityClusterTest, EditDistanceAgreesWithTheFullTable) {
  // A fixed seed keeps the 3000 rounds repeatable; three letters and lengths up to 9 give many
  // close pairs, and every k from 0 to 4 is checked against the table.
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> length(0, 9);
  std::uniform_int_distribution<int> letter(0, 2);
  for (int round = 0; round < 3000; ++round) {
    std::string a(length(random), 'a');
    std::string b(length(random), 'a');
    for (char& c : a) c = static_cast<char>('a' + letter(random));
    for (char& c : b) c = static_cast<char>('a' + letter(random));
    const size_t distance = levenshtein(a, b);
    for (size_t k = 0; k <= 4; ++k) {
      ASSERT_EQ(within_edit_distance(a, b, k), distance <= k) << a << " / " << b << " k=" << k;
    }
  }
}

TEST(EntityClusterTest, ClustersKeepCompleteGroupsAndSplitTheRest) {
  // A deadline at the maximum instant is never reached, so every clustering call completes.
  const CorpusBudget budget{MonotonicInstant::max()};
  struct Case {
    const char* name;
    size_t n;
    std::vector<CandidateEdge> edges;
    Clusters clusters;
  };
  // In "groups by root" the edge (4,0) makes {0,4}, listed before {2,3} because root 0 comes
  // first; in "split pairs" the group 0-3-4 lacks 0-4, so its pairs sort around {1,2}.
  const Case cases[] = {
      {"chain", 3, {{0, 1}, {1, 2}}, {{0, 1}, {1, 2}}},
      {"triangle", 3, {{0, 1}, {1, 2}, {0, 2}}, {{0, 1, 2}}},
      {"reversed and repeated edges", 3, {{1, 0}, {0, 1}, {2, 1}, {2, 0}}, {{0, 1, 2}}},
      {"groups by root", 5, {{2, 3}, {4, 0}}, {{0, 4}, {2, 3}}},
      {"split pairs sorted among groups", 5, {{0, 3}, {3, 4}, {1, 2}}, {{0, 3}, {1, 2}, {3, 4}}},
      {"self and out of range edges ignored", 3, {{1, 1}, {0, 3}, {7, 9}}, {}},
      {"no positions", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Clusters> clusters = cluster_entities(c.n, c.edges, budget);
    ASSERT_TRUE(clusters.has_value());
    EXPECT_EQ(*clusters, c.clusters);
  }
}

TEST(EntityClusterTest, ClusteringGivesNothingOnceTheDeadlineIsReached) {
  ManualMonotonicClock clock;
  // A deadline equal to the clock's reading already counts as reached, even with no positions to
  // cluster.
  EXPECT_FALSE(cluster_entities(0, {}, CorpusBudget{clock.now()}).has_value());
  EXPECT_FALSE(cluster_entities(3, {{0, 1}}, CorpusBudget{clock.now()}).has_value());
  // A deadline one second past the clock's reading lets the call finish.
  EXPECT_TRUE(cluster_entities(3, {{0, 1}}, CorpusBudget{clock.now() + std::chrono::seconds(1)})
                  .has_value());
}

class AliasPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh bounded index, moved into the fixture.
    GraphResult<GraphIndex> index = open_bounded_graph_connection();
    ASSERT_TRUE(index.ok());
    index_ = std::move(index).value();
  }
  // Inserts a people row with placeholder dates; meeting_count sets the member order inside
  // clusters.
  void add_person(int64_t id, const char* slug, const char* name, int64_t meeting_count) {
    ASSERT_TRUE(index_
                    .execute("INSERT INTO people (id, slug, name, first_seen, last_seen, "
                             "meeting_count) VALUES (?1, ?2, ?3, 'd', 'd', ?4)",
                             id, slug, name, meeting_count)
                    .ok());
  }
  // Creates the meeting on first use through INSERT OR IGNORE, then links the person to it with a
  // role.
  void add_role(int64_t person, int64_t meeting, const char* role) {
    ASSERT_TRUE(index_
                    .execute("INSERT OR IGNORE INTO meetings (id, path, title, date, "
                             "content_type) VALUES (?1, '/m/' || ?1, 't', 'd', 'meeting')",
                             meeting)
                    .ok());
    ASSERT_TRUE(index_.execute("INSERT INTO people_meetings VALUES (?1, ?2, ?3)", person, meeting,
                               role)
                    .ok());
  }
  // A recursive query inserts `count` people with slugs p00001, p00002 and so on, and matching
  // names P00001 and so on.
  void add_many_people(int count) {
    ASSERT_TRUE(index_
                    .execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                             "WHERE x < ?1) INSERT INTO people (slug, name, first_seen, "
                             "last_seen) SELECT printf('p%05d', x), printf('P%05d', x), 'd', 'd' "
                             "FROM c",
                             count)
                    .ok());
  }
  GraphIndex index_;
  // This deadline is never reached, so only the item and byte budgets can stop a pass.
  const CorpusBudget budget_{MonotonicInstant::max()};
  ProjectionCounters counters_;
};

TEST_F(AliasPassTest, SuggestsNamesSharingLeadingWords) {
  add_person(1, "ana", "Ana", 0);
  add_person(2, "ana-lima", "Ana Lima", 0);
  add_person(3, "ana-lima-souza", "Ana Lima Souza", 0);
  add_person(4, "ana-souza", "Ana Souza", 0);
  // "ana lima" lower-cases to the same text as "Ana Lima", so that pair is never suggested.
  add_person(5, "b-ana-lima", "ana lima", 0);
  add_person(6, "bo", "Bo", 0);
  // "Bo" and "Bo " lower-case to different text but are both the one word "bo", so neither the
  // single-word rule nor a second word applies.
  add_person(7, "bo-2", "Bo ", 0);
  add_role(1, 10, "attendee");
  add_role(2, 10, "speaker");
  add_role(1, 11, "attendee");
  // Ana and Ana Lima share meetings 10 and 11, yet the count is 1 below: in meeting 11 Ana Lima is
  // only mentioned.
  add_role(2, 11, "mentioned");

  GraphResult<std::vector<AliasSuggestion>> suggestions =
      suggest_aliases(index_, budget_, counters_);
  ASSERT_TRUE(suggestions.ok()) << suggestions.error().message();
  struct Expected {
    const char* a;
    const char* b;
    uint64_t shared;
  };
  const Expected expected[] = {
      {"Ana", "Ana Lima", 1},       {"Ana", "Ana Lima Souza", 0},
      {"Ana", "Ana Souza", 0},      {"Ana", "ana lima", 0},
      {"Ana Lima", "Ana Lima Souza", 0}, {"Ana Lima Souza", "ana lima", 0},
  };
  ASSERT_EQ(suggestions->size(), std::size(expected));
  for (size_t i = 0; i < suggestions->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*suggestions)[i].name_a, expected[i].a);
    EXPECT_EQ((*suggestions)[i].name_b, expected[i].b);
    EXPECT_EQ((*suggestions)[i].shared_meetings, expected[i].shared);
  }
  // 7 rows, 21 pairs, 6 suggestions; both names of every suggestion.
  EXPECT_EQ(counters_.items, 7u + 21u + 6u);
  // Each suggestion charges both names: 3+8, 3+14, 3+9, 3+8, 8+14 and 14+8 bytes.
  EXPECT_EQ(counters_.entity_string_bytes, 11u + 17u + 12u + 11u + 22u + 22u);
}

TEST_F(AliasPassTest, ClustersNearIdenticalNames) {
  add_person(1, "al", "Al", 1);
  add_person(2, "al-2", "AL", 1);
  add_person(3, "ana-lima", "Ana Lima", 2);
  add_person(4, "ana-lima-2", "ana-lima", 5);
  add_person(5, "john", "John", 4);
  add_person(6, "johnn", "Johnn", 2);
  add_person(7, "jon", "Jon", 2);
  // "Zoë" and "Zoe" fold to one key; "Al" and "AL" share a key of only two characters and form no
  // cluster.
  add_person(8, "zoe", "Zoë", 0);
  add_person(9, "zoe-2", "Zoe", 0);
  add_role(5, 10, "attendee");
  add_role(7, 10, "speaker");
  add_role(6, 10, "attendee");
  add_role(5, 11, "attendee");
  add_role(7, 11, "attendee");
  add_role(5, 12, "attendee");
  // John and Jon share meetings 10 and 11, while John and Johnn share only 10, since Johnn is only
  // mentioned in 12.
  add_role(6, 12, "mentioned");

  GraphResult<std::vector<AliasCluster>> clusters = cluster_aliases(index_, budget_, counters_);
  ASSERT_TRUE(clusters.ok()) << clusters.error().message();
  struct Expected {
    std::vector<std::string> members;
    std::vector<std::string> slugs;
    uint64_t max_shared;
  };
  // John-Jon and John-Johnn are near, Jon-Johnn are not: two pair clusters, not one of three.
  const Expected expected[] = {
      {{"ana-lima", "Ana Lima"}, {"ana-lima-2", "ana-lima"}, 0},
      {{"John", "Johnn"}, {"john", "johnn"}, 1},
      {{"John", "Jon"}, {"john", "jon"}, 2},
      {{"Zoë", "Zoe"}, {"zoe", "zoe-2"}, 0},
  };
  // In the Ana cluster ana-lima-2 has 5 meetings against 2, so its name "ana-lima" comes first.
  ASSERT_EQ(clusters->size(), std::size(expected));
  uint64_t text_bytes = 0;
  for (size_t i = 0; i < clusters->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*clusters)[i].members, expected[i].members);
    EXPECT_EQ((*clusters)[i].slugs, expected[i].slugs);
    EXPECT_EQ((*clusters)[i].max_shared_meetings, expected[i].max_shared);
    for (const std::string& text : expected[i].members) text_bytes += text.size();
    for (const std::string& text : expected[i].slugs) text_bytes += text.size();
  }
  // 9 rows, 36 pairs, 4 edges, twice the members of each cluster, one per member pair.
  EXPECT_EQ(counters_.items, 9u + 36u + 4u + 4u * 4u + 4u);
  EXPECT_EQ(counters_.entity_string_bytes, text_bytes);
}

TEST_F(AliasPassTest, CandidateBudgetsAdmitTenThousandRows) {
  add_many_people(10000);
  // 10,000 rows are read; the pairs then run into the item budget.
  EXPECT_EQ(suggest_aliases(index_, budget_, counters_).error().message(),
            "graph projection item budget exceeded");
  counters_ = {};
  EXPECT_EQ(cluster_aliases(index_, budget_, counters_).error().message(),
            "graph projection item budget exceeded");

  // The 10,001st row trips the candidate cap while rows are read, before any charge, so both
  // passes leave items at 0.
  add_person(20000, "zz", "Zz", 0);
  counters_ = {};
  EXPECT_EQ(suggest_aliases(index_, budget_, counters_).error().message(),
            "graph alias candidate budget exceeded");
  EXPECT_EQ(cluster_aliases(index_, budget_, counters_).error().message(),
            "graph alias-cluster candidate budget exceeded");
  EXPECT_EQ(counters_.items, 0u);
}

TEST_F(AliasPassTest, PassesStopAtTheDeadline) {
  ManualMonotonicClock clock;
  add_person(1, "jon", "Jon", 0);
  add_person(2, "john", "John", 0);
  // The passes fail with the deadline error instead of returning a result, since the deadline
  // equals the clock's current reading.
  const CorpusBudget passed{clock.now()};
  GraphResult<std::vector<AliasSuggestion>> suggestions =
      suggest_aliases(index_, passed, counters_);
  ASSERT_FALSE(suggestions.ok());
  EXPECT_EQ(suggestions.error().message(), "graph projection deadline elapsed");
  GraphResult<std::vector<AliasCluster>> clusters = cluster_aliases(index_, passed, counters_);
  ASSERT_FALSE(clusters.ok());
  EXPECT_EQ(clusters.error().message(), "graph projection deadline elapsed");
}

}  // namespace
}  // namespace pellora::graph
