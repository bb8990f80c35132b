/*
 * Drives run_policy_projection end to end over four small notes with front matter. It checks that
 * every operation answers with its own variant, with values derived from the notes. A fixed wall
 * clock and the UTC time zone make day counts and scores exact. Further cases show how request
 * flags shape the answer, that the request checks refuse oversized limits and selectors before the
 * rebuild, and that alias statistics, with their budget, apply only when asked for.
 */
#include "core/graph/projections/run_policy_projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "core/graph/index/wall_clock.h"

namespace pellora::graph {
namespace {

using Request = PolicyProjectionRequest;
using Response = PolicyProjectionResponse;
using Strings = std::vector<std::string>;

// A note is identified by a fixed prefix plus its name and carries the SHA-256 of its content.
PolicyGraphSource source(const std::string& name, const std::string& content) {
  PolicyGraphSource s;
  s.identifier = "/__pellora_graph_source/" + name;
  s.content = content;
  s.content_sha256 = sha256_or_throw(std::span(reinterpret_cast<const uint8_t*>(content.data()),
                                      content.size()));
  return s;
}

// Ana attends three notes, and Jon Park and Maya Chen two each. Jon and Mya Chen appear only under
// people, and the hiring note is a memo. The roadmap note's done action item must appear in no
// answer.
std::vector<PolicyGraphSource> corpus() {
  return {
      source("2026/roadmap.md", R"(---
title: Roadmap review
type: meeting
date: 2026-10-01T10:00:00Z
tags: [roadmap, budget, pricing]
attendees: [Ana Lima, Jon Park]
action_items:
  - assignee: Jon Park
    task: Draft the rollout plan
    due: 2026-12-20
    status: open
  - assignee: Jon Park
    task: Already shipped
    status: done
intents:
  - kind: commitment
    what: Send the estimate
    who: Ana Lima
    status: open
---
Notes.
)"),
      source("2026/budget.md", R"(---
title: Budget follow-up
type: meeting
date: 2026-10-08T10:00:00Z
tags: [budget, roadmap]
attendees: [Ana Lima, Jon Park]
---
)"),
      source("2026/hiring.md", R"(---
title: Hiring sync
type: memo
date: 2026-10-15T10:00:00Z
tags: [hiring]
attendees: [Ana Lima, Maya Chen]
decisions:
  - text: Hire two engineers
    authority: Ana Lima
---
)"),
      source("2026/recent.md", R"(---
title: Planning with Dana & Lee
type: meeting
date: 2026-11-25T10:00:00Z
tags: [hiring, offsite]
attendees: [Maya Chen]
people: [Jon, Mya Chen]
action_items:
  - assignee: Maya Chen
    task: Book the venue
    status: open
---
)"),
  };
}

class RunPolicyProjectionTest : public ::testing::Test {
 protected:
  // Fixing TZ keeps date handling from depending on the machine's zone.
  void SetUp() override { setenv("TZ", "UTC", 1); }

  GraphResult<Response> run(Request::Operation operation,
                            std::vector<PolicyGraphSource> sources = corpus()) {
    // No known people and a fixed correction revision; prepare_workers keeps its default.
    return run_policy_projection(std::move(sources), {}, "rev", Request{std::move(operation)});
  }

  // Ana met three times, last 47 days before now; Jon twice; Maya twice, six days ago.
  ManualWallClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)};
};

Strings slugs_of(const std::vector<PersonRow>& rows) {
  Strings out;
  for (const PersonRow& row : rows) out.push_back(row.slug);
  return out;
}

Strings texts_of(const std::vector<CommitmentRow>& rows) {
  Strings out;
  for (const CommitmentRow& row : rows) out.push_back(row.text);
  return out;
}

template <typename Variant>
const auto& value_of(const GraphResult<Response>& r) {
  // std::get throws if the answer holds another alternative, so a wrong variant fails loudly
  // instead of reading the wrong value.
  return std::get<Variant>(r->answer).value;
}

TEST_F(RunPolicyProjectionTest, EveryOperationAnswersOverTheNotes) {
  // One request of each kind, in variant order, so each answer's index can be compared with its
  // request's.
  const Request::Operation operations[] = {
      Request::RebuildStats{},
      Request::People{10, true, true},
      Request::RelationshipMap{10},
      Request::RelationshipContext{1},
      Request::PersonProfile{"  ana   LIMA "},
      Request::Commitments{std::string("Jon Park"), 10},
      Request::LosingTouch{10},
      Request::ParakeetBoostPhrases{20},
  };
  std::vector<GraphResult<Response>> answers;
  for (const Request::Operation& op : operations) {
    answers.push_back(run(op));
    ASSERT_TRUE(answers.back().ok()) << op.index() << ": " << answers.back().error().message();
    EXPECT_EQ(answers.back()->answer.index(), op.index());
  }

  const RebuildStats& stats = value_of<Response::RebuildStats>(answers[0]);
  // The five are Ana Lima, Jon Park, Maya Chen, Jon and Mya Chen; the three commitments leave out
  // the done item.
  EXPECT_EQ(stats.people_count, 5u);  // Jon and Mya Chen are only mentioned
  EXPECT_EQ(stats.meeting_count, 4u);
  EXPECT_EQ(stats.commitment_count, 3u);
  ASSERT_EQ(stats.alias_suggestions.size(), 1u);
  EXPECT_EQ(stats.alias_suggestions[0].name_a, "Jon");
  EXPECT_EQ(stats.alias_suggestions[0].name_b, "Jon Park");

  const PeopleProjection& people = value_of<Response::People>(answers[1]);
  ASSERT_TRUE(people.stats.has_value());
  EXPECT_EQ(people.stats->alias_suggestions.size(), 1u);
  // Only attendees are ranked; Maya, seen six days ago, leads.
  EXPECT_EQ(slugs_of(people.people), (Strings{"maya-chen", "ana-lima", "jon-park"}));
  EXPECT_EQ(texts_of(people.commitments),
            (Strings{"Book the venue", "Draft the rollout plan", "Send the estimate"}));

  const std::vector<PersonRow>& map = value_of<Response::RelationshipMap>(answers[2]);
  ASSERT_EQ(slugs_of(map), (Strings{"maya-chen", "ana-lima", "jon-park"}));
  const PersonRow& ana = map[1];
  EXPECT_EQ(ana.name, "Ana Lima");
  EXPECT_EQ(ana.meeting_count, 3);
  EXPECT_EQ(ana.last_seen, "2026-10-15T10:00:00+00:00");
  // 1,118 hours over 24 is about 46.58 days; exact equality holds because both sides perform the
  // same division.
  EXPECT_EQ(ana.days_since, 1118.0 / 24.0);
  EXPECT_EQ(ana.open_commitments, 1);
  EXPECT_EQ(ana.top_topics, (Strings{"budget", "roadmap", "follow"}));
  // A decay over days_since in 30-day units, times Ana's three meetings: 46.58 / 30 + 1 ≈ 2.55, so
  // the score is about 1.18.
  EXPECT_EQ(ana.score, 1.0 / (ana.days_since / 30.0 + 1.0) * 3.0 * 1.0);
  EXPECT_TRUE(ana.losing_touch);

  const RelationshipContextProjection& context =
      value_of<Response::RelationshipContext>(answers[3]);
  // A limit of 1 keeps only Maya and her commitment.
  EXPECT_EQ(slugs_of(context.people), (Strings{"maya-chen"}));
  EXPECT_EQ(texts_of(context.commitments), (Strings{"Book the venue"}));

  const PersonProfileProjection& profile = value_of<Response::PersonProfile>(answers[4]);
  EXPECT_EQ(profile.name, "Ana Lima");
  Strings paths;
  for (const MeetingRef& m : profile.recent_meetings) paths.push_back(m.path);
  // Ana's three notes, newest first; the hiring note's memo type comes through as its content
  // type.
  EXPECT_EQ(paths, (Strings{"/__pellora_graph_source/2026/hiring.md",
                            "/__pellora_graph_source/2026/budget.md",
                            "/__pellora_graph_source/2026/roadmap.md"}));
  EXPECT_EQ(profile.recent_meetings[0].content_type, "memo");
  ASSERT_EQ(profile.open_intents.size(), 1u);
  EXPECT_EQ(profile.open_intents[0].what, "Send the estimate");
  EXPECT_EQ(profile.open_intents[0].kind, markdown::IntentKind::Commitment);
  ASSERT_EQ(profile.recent_decisions.size(), 1u);
  EXPECT_EQ(profile.recent_decisions[0].what, "Hire two engineers");
  EXPECT_EQ(profile.recent_decisions[0].authority, "Ana Lima");
  ASSERT_FALSE(profile.top_topics.empty());
  // budget tags two of Ana's three notes, the roadmap and budget ones.
  EXPECT_EQ(profile.top_topics[0].topic, "budget");
  EXPECT_EQ(profile.top_topics[0].count, 2u);

  const std::vector<CommitmentRow>& jons = value_of<Response::Commitments>(answers[5]);
  // The selector is Jon's full name; his done item is excluded, and the open one keeps its due
  // date and meeting title.
  ASSERT_EQ(texts_of(jons), (Strings{"Draft the rollout plan"}));
  EXPECT_EQ(jons[0].due_date, "2026-12-20");
  EXPECT_EQ(jons[0].meeting_title, "Roadmap review");

  EXPECT_EQ(slugs_of(value_of<Response::LosingTouch>(answers[6])), (Strings{"ana-lima"}));

  EXPECT_EQ(value_of<Response::ParakeetBoostPhrases>(answers[7]),
            (Strings{"Ana Lima", "Maya Chen", "Jon Park", "Jon", "Mya Chen", "Planning", "Dana",
                     "Lee", "Hiring sync", "Budget follow-up", "Roadmap review"}));
}

TEST_F(RunPolicyProjectionTest, FlagsShapeTheAnswer) {
  // The flags follow the limit: include_commitments, then include_stats. With both false, neither
  // stats nor commitments come back.
  GraphResult<Response> bare = run(Request::People{10, false, false});
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(value_of<Response::People>(bare).stats.has_value());
  EXPECT_EQ(value_of<Response::People>(bare).people.size(), 3u);
  EXPECT_TRUE(value_of<Response::People>(bare).commitments.empty());

  // Jon is ranked third: his commitment goes with him.
  GraphResult<Response> two = run(Request::People{2, true, false});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(texts_of(value_of<Response::People>(two).commitments),
            (Strings{"Book the venue", "Send the estimate"}));

  // A limit of zero gives an empty context, not an error.
  GraphResult<Response> zero = run(Request::RelationshipContext{0});
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(value_of<Response::RelationshipContext>(zero).people.empty());
  EXPECT_TRUE(value_of<Response::RelationshipContext>(zero).commitments.empty());
}

TEST_F(RunPolicyProjectionTest, RequestChecksComeFirst) {
  // A note that breaks the rebuild: only a request that passed its checks gets this far.
  std::vector<PolicyGraphSource> broken = corpus();
  // An attendee name of 4,097 bytes makes the rebuild fail on the entity field budget, as the
  // limit-10,000 run below shows.
  broken.push_back(source("2026/long.md", "---\ntitle: Long\ntype: meeting\ndate: "
                                          "2026-10-01T10:00:00Z\nattendees: [" +
                                              std::string(4097, 'x') + "]\n---\n"));
  // Every operation that carries a limit, set to 10,001; the broken note would fail any request
  // that reached the rebuild, so none does.
  const Request::Operation limited[] = {
      Request::People{10001, false, false}, Request::RelationshipMap{10001},
      Request::RelationshipContext{10001},  Request::Commitments{std::nullopt, 10001},
      Request::LosingTouch{10001},          Request::ParakeetBoostPhrases{10001},
      Request::Commitments{std::string(4097, 'x'), 10001},  // the limit is checked first
  };
  for (const Request::Operation& op : limited) {
    GraphResult<Response> r = run(op, broken);
    ASSERT_FALSE(r.ok()) << op.index();
    EXPECT_EQ(r.error().message(), "graph projection result limit exceeded") << op.index();
  }
  // 10,000 is allowed, so this run reaches the rebuild and fails there on the long name.
  GraphResult<Response> at_limit = run(Request::RelationshipMap{10000}, broken);
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().message(), "graph entity field budget exceeded");
  // Without the broken note, the same request succeeds and ranks all three attendees.
  GraphResult<Response> whole = run(Request::RelationshipMap{10000});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(value_of<Response::RelationshipMap>(whole).size(), 3u);

  // 4,097 blanks fail the selector check even though trimming would leave nothing.
  for (const Request::Operation& op :
       {Request::Operation(Request::PersonProfile{std::string(4097, ' ')}),
        Request::Operation(Request::Commitments{std::string(4097, ' '), 5})}) {
    GraphResult<Response> r = run(op);
    ASSERT_FALSE(r.ok()) << op.index();
    EXPECT_EQ(r.error().message(), "graph entity field budget exceeded");
  }
  // 4,096 blanks pass the check and then name nobody.
  GraphResult<Response> profile = run(Request::PersonProfile{std::string(4096, ' ')});
  ASSERT_TRUE(profile.ok());
  // Trimmed to nothing, the name is "" and no meeting belongs to it.
  EXPECT_EQ(value_of<Response::PersonProfile>(profile).name, "");
  EXPECT_TRUE(value_of<Response::PersonProfile>(profile).recent_meetings.empty());
  GraphResult<Response> commitments = run(Request::Commitments{std::string(4096, ' '), 5});
  ASSERT_TRUE(commitments.ok());
  EXPECT_TRUE(value_of<Response::Commitments>(commitments).empty());
}

TEST_F(RunPolicyProjectionTest, AliasStatisticsOnlyWhenAsked) {
  // More people than the alias passes may read: only a rebuild that computes them fails.
  std::string note = "---\ntitle: Town hall\ntype: meeting\ndate: 2026-10-01T10:00:00Z\n"
                     "attendees: [Ana Lima]\npeople:\n";
  // 10,001 distinct three-letter words, from i in base 26 with the lowest digit first: i = 27
  // gives "bba". 26^3 = 17,576 words exist, so none repeat.
  for (int i = 0; i < 10001; ++i) {
    std::string word;
    for (int n = i, k = 0; k < 3; ++k, n /= 26) word.push_back(static_cast<char>('a' + n % 26));
    note += "  - Pat " + word + "\n";
  }
  note += "---\n";
  const std::vector<PolicyGraphSource> crowd = {source("2026/town-hall.md", note)};
  // Only these two want alias statistics, and both fail on the alias candidate budget.
  for (const Request::Operation& op :
       {Request::Operation(Request::RebuildStats{}),
        Request::Operation(Request::People{5, false, true})}) {
    GraphResult<Response> r = run(op, crowd);
    ASSERT_FALSE(r.ok()) << op.index();
    EXPECT_EQ(r.error().message(), "graph alias candidate budget exceeded");
  }
  // The same crowd passes when statistics are not wanted, even with commitments included.
  for (const Request::Operation& op :
       {Request::Operation(Request::People{5, true, false}),
        Request::Operation(Request::RelationshipMap{5}),
        Request::Operation(Request::LosingTouch{5})}) {
    GraphResult<Response> r = run(op, crowd);
    ASSERT_TRUE(r.ok()) << op.index() << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace pellora::graph
