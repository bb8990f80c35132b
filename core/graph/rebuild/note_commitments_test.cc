/*
 * Checks the status rules and dedup keys directly, then runs whole rebuilds over one sample note
 * and reads the commitments table back. The fixture pins the zone to UTC and the wall clock to
 * NOW_SECONDS, which is the `now` the rebuild judges due dates against. The single note's meeting
 * row is 1, and the note's date becomes every row's created_at.
 */
#include "core/graph/rebuild/note_commitments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/graph/rebuild/testing/rebuild_builder.h"
#include "core/graph/index/wall_clock.h"
#include "core/markdown/testing/frontmatter_samples.h"

namespace pellora::graph {
namespace {

using ::testing::ElementsAre;
using testing::note_text;
using testing::rebuild;
using testing::rows;
using testing::source;

constexpr int64_t NOW_SECONDS = 1773576000;  // 2026-03-15T12:00:00Z

TEST(CommitmentStatus, AgainstTheRebuildsNow) {
  // The fields are seconds, nanoseconds and the zone offset in seconds; utc_noon has offset zero.
  const markdown::LocalDateTime utc_noon{NOW_SECONDS, 0, 0};
  // 02:00 UTC on the 15th is still the evening of the 14th at UTC-5.
  const markdown::LocalDateTime evening_before{NOW_SECONDS - 10 * 3600, 0, -5 * 3600};
  struct Case {
    std::string_view status;
    std::optional<std::string_view> due;
    markdown::LocalDateTime now;
    std::optional<std::string_view> expected;
  };
  // Without a due the item stays open. A date before today is stale and today is open, and the
  // unpadded "2026-3-5" still counts as a date. Instants compare to the second, and 13:59:59+02:00
  // equals 11:59:59Z. Free text and the impossible 2026-02-30 stay open. The evening_before cases
  // show the date is taken in now's own zone.
  for (const Case& c : {
           Case{"open", std::nullopt, utc_noon, "open"},
           Case{"open", "2026-03-14", utc_noon, "stale"},
           Case{"open", "2026-03-15", utc_noon, "open"},
           Case{"open", "2026-3-5", utc_noon, "stale"},
           Case{"open", "2026-03-15T11:59:59Z", utc_noon, "stale"},
           Case{"open", "2026-03-15T12:00:00Z", utc_noon, "open"},
           Case{"open", "2026-03-15T13:59:59+02:00", utc_noon, "stale"},
           Case{"open", "next Friday", utc_noon, "open"},
           Case{"open", "2026-02-30", utc_noon, "open"},
           Case{"open", "2026-03-14", evening_before, "open"},
           Case{"open", "2026-03-13", evening_before, "stale"},
           Case{"stale", "2099-01-01", utc_noon, "stale"},
           Case{"Open", std::nullopt, utc_noon, std::nullopt},
           Case{"done", "2026-01-01", utc_noon, std::nullopt},
       }) {
    // Status and due (or "-") are printed to identify the failing case.
    EXPECT_EQ(commitment_status(c.status, c.due, c.now), c.expected) << c.status << " " << c.due.value_or("-");
  }
}

TEST(CommitmentDedupKey, PersonIdOrNameThenDue) {
  using namespace std::string_literals;
  // Text and name are trimmed, their inner spaces collapsed and lower-cased; the id 7 replaces the
  // name "Ana" entirely.
  EXPECT_EQ(commitment_dedup_key("  Send the  DECK ", 7, "Ana", "Friday"), "send the deck\0id:7\0friday"s);
  EXPECT_EQ(commitment_dedup_key("Send", std::nullopt, " Ana  Lima", std::nullopt), "send\0ana lima\0"s);
  // With no person and no due, both separators remain, so the key still has three parts.
  EXPECT_EQ(commitment_dedup_key("Send", std::nullopt, std::nullopt, std::nullopt), "send\0\0"s);
}

class NoteCommitmentsTest : public ::testing::Test {
 protected:
  markdown::testing::ScopedTimeZone zone_{"UTC"};
  ManualWallClock wall_{WallInstant(std::chrono::seconds(NOW_SECONDS))};
};

// The LEFT JOIN keeps commitments without a person, which show slug NULL.
constexpr std::string_view COMMITMENT_ROWS =
    "SELECT c.meeting_id, p.slug, c.text, c.status, c.due_date, c.created_at, c.commitment_type "
    "FROM commitments c LEFT JOIN people p ON p.id = c.person_id ORDER BY c.id";

TEST_F(NoteCommitmentsTest, DueDatesAgainstTheRebuildStart) {
  const std::string items =
      "action_items:\n"
      "  - {assignee: Ana Lima, task: Send the deck, due: '2026-03-14', status: open}\n"
      "  - {assignee: Ana Lima, task: Book the room, due: '2026-03-15', status: open}\n"
      "  - {assignee: Bo, task: File the report, due: '2026-03-15T11:59:59Z', status: open}\n"
      "  - {assignee: Bo, task: Call the vendor, due: next Friday, status: open}\n"
      "  - {assignee: Bo, task: Old thing, status: done}\n"
      "  - {assignee: Bo, task: Other thing, status: Open}\n";
  auto r = rebuild({source("a.md", note_text("title: T\ntype: meeting\ndate: 2026-03-01T10:00:00Z\n" + items))});
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  // Six items give four rows, because "done" and the capitalised "Open" make no commitment.
  EXPECT_EQ(r.stats->commitment_count, 4u);
  const std::string created = "2026-03-01T10:00:00+00:00";
  // Rows come in key order, alphabetical by normalized task. "File the report" is stale because
  // its due is one second before noon. "Book the room", due today, stays open.
  EXPECT_THAT(rows(r.index, COMMITMENT_ROWS),
              ElementsAre(ElementsAre("1", "ana-lima", "Book the room", "open", "2026-03-15", created, "action_item"),
                          ElementsAre("1", "bo", "Call the vendor", "open", "next Friday", created, "action_item"),
                          ElementsAre("1", "bo", "File the report", "stale", "2026-03-15T11:59:59Z", created,
                                      "action_item"),
                          ElementsAre("1", "ana-lima", "Send the deck", "stale", "2026-03-14", created,
                                      "action_item")));
}

TEST_F(NoteCommitmentsTest, SameCommitmentFromActionItemsAndIntentsIsOneRow) {
  const std::string items =
      "action_items:\n"
      "  - {assignee: Ana Lima, task: Send the deck, due: '2026-04-01', status: open}\n"
      "  - {assignee: ana lima, task: '  send the   DECK ', due: '2026-04-01', status: stale}\n"
      "  - {assignee: Bo, task: draft the plan, status: open}\n"
      "intents:\n"
      "  - {kind: action-item, what: Send the deck, who: Ana Lima, status: open, by_date: '2026-04-01'}\n"
      "  - {kind: commitment, what: Draft the plan, who: Bo, status: open}\n"
      "  - {kind: commitment, what: Review budget, who: Cy, status: open}\n"
      "  - {kind: action-item, what: Tidy up, status: open}\n"
      "  - {kind: decision, what: Go, who: Bo, status: open}\n"
      "  - {kind: open-question, what: Why, who: Bo, status: open}\n";
  auto r = rebuild({source("a.md", note_text("title: T\ntype: meeting\ndate: 2026-03-01T10:00:00Z\n" + items))});
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  const std::string created = "2026-03-01T10:00:00+00:00";
  // The three "Send the deck" entries share a key: the first keeps its text and type, the stale
  // repeat makes it stale, and the intent adds nothing. Bo's item and the intent "Draft the plan"
  // merge under the item's lower-case text. "Tidy up" has no who, so its slug is NULL. Decision
  // and open-question intents are ignored.
  EXPECT_THAT(rows(r.index, COMMITMENT_ROWS),
              ElementsAre(ElementsAre("1", "bo", "draft the plan", "open", "NULL", created, "action_item"),
                          ElementsAre("1", "cy", "Review budget", "open", "NULL", created, "intent"),
                          ElementsAre("1", "ana-lima", "Send the deck", "stale", "2026-04-01", created, "action_item"),
                          ElementsAre("1", "NULL", "Tidy up", "open", "NULL", created, "action_item")));
  EXPECT_EQ(r.stats->commitment_count, 4u);
}

TEST_F(NoteCommitmentsTest, SpeakerLabelsNameTheOwner) {
  const std::string note =
      "title: T\ntype: meeting\ndate: 2026-03-01T10:00:00Z\n"
      "speaker_map:\n  - {speaker_label: SPEAKER_00, name: Ana Lima, confidence: high, source: manual}\n"
      "action_items:\n  - {assignee: speaker_00, task: Send it, status: open}\n"
      "intents:\n  - {kind: commitment, what: send IT, who: Ana Lima, status: open}\n";
  auto r = rebuild({source("a.md", note_text(note))});
  ASSERT_TRUE(r.stats.ok()) << r.stats.error().message();
  // The label speaker_00 maps to Ana Lima even in another case, so the item and the intent "send
  // IT" share a key. Only the first text, "Send it", is written.
  EXPECT_THAT(rows(r.index, "SELECT p.slug, c.text FROM commitments c JOIN people p ON p.id = c.person_id"),
              ElementsAre(ElementsAre("ana-lima", "Send it")));
}

}  // namespace
}  // namespace pellora::graph
