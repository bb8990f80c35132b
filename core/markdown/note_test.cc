/*
 * Table tests for split_frontmatter and parse_attendees_raw. Further checks confirm that the split
 * returns views into the caller's string, and that normalized_attendees returns the attendees list
 * unchanged and appends only raw names not already present.
 */
#include "core/markdown/note.h"

#include <gtest/gtest.h>

#include "core/markdown/frontmatter.h"

namespace pellora::markdown {
namespace {

using Names = std::vector<std::string>;

TEST(SplitFrontmatter, Cases) {
  struct Case {
    std::string note;
    std::string frontmatter;
    std::string body;
  };
  // A CRLF note keeps the "\r" before the closing fence in the front matter, and a "----" line
  // still closes the block. Any bytes before the opening dashes, or a missing closing fence, give
  // empty front matter and the whole note as body.
  const Case cases[] = {
      {"---\ntitle: A\n---\nBody", "\ntitle: A", "Body"},
      {"---\n---\nBody", "", "Body"},
      {"---\n---", "", ""},
      {"---\r\ntitle: A\r\n---\r\nBody", "\r\ntitle: A\r", "Body"},
      {"---\ntitle: A\n--- trailing words", "\ntitle: A", " trailing words"},
      {"---\ntitle: A\n--- words\nBody\n", "\ntitle: A", "Body\n"},
      {"---\na: 1\n----\nBody", "\na: 1", "Body"},
      {"--- a: 1\n---\n", " a: 1", ""},
      {"---\ntitle: A", "", "---\ntitle: A"},
      {"title: A\n---\nBody", "", "title: A\n---\nBody"},
      {"\xEF\xBB\xBF---\ntitle: A\n---\nBody", "", "\xEF\xBB\xBF---\ntitle: A\n---\nBody"},
      {"--", "", "--"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto [frontmatter, body] = split_frontmatter(c.note);
    EXPECT_EQ(frontmatter, c.frontmatter);
    EXPECT_EQ(body, c.body);
  }
}

TEST(SplitFrontmatter, PiecesAreViewsIntoTheNote) {
  const std::string note = "---\ntitle: A\n---\nBody";
  auto [frontmatter, body] = split_frontmatter(note);
  // "---" is 3 bytes and "Body" is the last 4, so both pointers land inside note itself.
  EXPECT_EQ(frontmatter.data(), note.data() + 3);
  EXPECT_EQ(body.data(), note.data() + note.size() - 4);
}

TEST(AttendeesRaw, Cases) {
  // The expectations require trimming of non-ASCII spaces and case matching beyond ASCII,
  // including a Greek final sigma.
  const std::pair<std::string, Names> cases[] = {
      {"", {}},
      {" , none , NONE,,nOnE", {}},
      {"nonee, Nones", {"nonee", "Nones"}},
      {"Ana Ruiz (Design), ana ruiz, Bo (Ops Lead), (Guest)", {"Ana Ruiz", "Bo", "(Guest)"}},
      {"Cy (Ops) (Lead)", {"Cy (Ops)"}},
      {"Ana Ruiz <ana@example.com>, <bo@example.com>", {"Ana Ruiz", "<bo@example.com>"}},
      // A piece that ends with ")" but yields no name is taken whole.
      {"Bo <bo@example.com>)", {"Bo <bo@example.com>)"}},
      {"Cy () ", {"Cy"}},
      {"Dee\u00a0, \u2003dee", {"Dee"}},
      {"ΟΔΥΣΣΕΥΣ, οδυσσευς", {"ΟΔΥΣΣΕΥΣ"}},
  };
  for (const auto& [text, names] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_attendees_raw(text), names);
  }
}

TEST(NormalizedAttendees, MergesRawNamesAfterTheList) {
  Frontmatter frontmatter;
  frontmatter.attendees = {"Ana", " ana ", "Ana"};
  // The list comes back as stored, duplicates and padding included.
  EXPECT_EQ(frontmatter.normalized_attendees(), (Names{"Ana", " ana ", "Ana"}));

  frontmatter.attendees_raw = "ANA, Bo";
  // "ANA" matches "Ana" regardless of case and is dropped; "Bo" is appended after the list.
  EXPECT_EQ(frontmatter.normalized_attendees(), (Names{"Ana", " ana ", "Ana", "Bo"}));

  frontmatter.attendees.clear();
  frontmatter.attendees_raw = "Bo, bo, Cy";
  EXPECT_EQ(frontmatter.normalized_attendees(), (Names{"Bo", "Cy"}));
}

}  // namespace
}  // namespace pellora::markdown
