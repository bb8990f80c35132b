#include "core/markdown/testing/frontmatter_samples.h"
#include "core/graph/rebuild/frontmatter_admission.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pellora::graph {
namespace {

const std::string HEAD = "title: Weekly\ntype: meeting\ndate: 2024-03-05T10:00:00+00:00\n";

int offset_calls = 0;
std::string counted_offset() {
  ++offset_calls;
  return "+02:00";
}

// A valid front matter of exactly `size` bytes: HEAD and one comment line that fills the rest.
std::string front_matter_of_size(size_t size) {
  std::string text = HEAD + "#";
  text.append(size - text.size(), 'x');
  return text;
}

TEST(FrontmatterAdmission, SizeLimit) {
  ASSERT_TRUE(admit_note_frontmatter(front_matter_of_size(MAX_FRONTMATTER_BYTES)).has_value());
  EXPECT_FALSE(admit_note_frontmatter(front_matter_of_size(MAX_FRONTMATTER_BYTES + 1)).has_value());
}

TEST(FrontmatterAdmission, AliasesSkipTheNoteButQuotedOrCommentedStarsDoNot) {
  EXPECT_FALSE(admit_note_frontmatter(HEAD + "tags: &t [a]\npeople: [*t]\n").has_value());
  const auto admitted = admit_note_frontmatter(HEAD + "tags: ['*a', \"*b\"] # *c\n");
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->tags, (std::vector<std::string>{"*a", "*b"}));
}

TEST(FrontmatterAdmission, RepairRetry) {
  offset_calls = 0;
  // Wiki links in a people list are no YAML; the repaired line reads.
  const auto people = admit_note_frontmatter(HEAD + "people: [[Ana Lima]], [[Bo]]\n", &counted_offset);
  ASSERT_TRUE(people.has_value());
  EXPECT_EQ(people->people, (std::vector<std::string>{"Ana Lima", "Bo"}));
  EXPECT_EQ(offset_calls, 1);

  // "@" cannot open a plain scalar; the repair quotes the due text.
  const auto due = admit_note_frontmatter(
      HEAD + "action_items:\n  - assignee: Ana\n    task: Send deck\n    due: @friday\n    status: open\n",
      &counted_offset);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->action_items.size(), 1u);
  EXPECT_EQ(due->action_items[0].due, "@friday");

  EXPECT_FALSE(admit_note_frontmatter(HEAD + "tags: [unclosed\n", &counted_offset).has_value());
  EXPECT_EQ(offset_calls, 3);
}

TEST(FrontmatterAdmission, LocalTimeInAGapReadsWithTheOffsetOfTheRetry) {
  markdown::testing::ScopedTimeZone tz("Europe/Berlin");
  offset_calls = 0;
  // 02:30 does not exist in Berlin on that night; with the retry's offset it is 00:30 UTC.
  const auto note = admit_note_frontmatter("title: T\ntype: memo\ndate: 2024-03-31T02:30:00", &counted_offset);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->date.unix_seconds, 1711845000);
  EXPECT_EQ(offset_calls, 1);
}

TEST(FrontmatterAdmission, AFrontMatterThatReadsIsNeverRepaired) {
  markdown::testing::ScopedTimeZone tz("UTC");
  offset_calls = 0;
  const auto note = admit_note_frontmatter("title: T\ntype: memo\ndate: 2024-03-05T10:00:00\npeople: [Ana]\n",
                                           &counted_offset);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->date.unix_seconds, 1709632800);  // read in the local zone, not with +02:00
  EXPECT_EQ(offset_calls, 0);
}

}  // namespace
}  // namespace pellora::graph
