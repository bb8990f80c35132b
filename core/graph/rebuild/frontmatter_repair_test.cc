/*
 * Checks the helpers directly rather than through admission. It gives lines the alias prescan must
 * accept or reject, a table of lines with their expected repairs, and the offset text under
 * several zones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/markdown/testing/frontmatter_samples.h"
#include "core/graph/rebuild/frontmatter_admission.h"

namespace pellora::graph {
namespace {

TEST(FrontmatterRepair, AliasPrescan) {
  // These include a star after a closed quote, after a doubled single quote, and after a tab or a
  // no-break space, each of which opens an alias.
  for (const char* text : {"*ref", "[*a, b]", "key: *anchor", "people: [*team]", "a: {x: *y}", "title: x\n  - *b",
                           "a: \"q\" *b", "x: 'it''s' *a", "x:\t*a", "x:\u00a0*a"}) {
    EXPECT_TRUE(prescan_frontmatter_aliases(text)) << text;
  }
  // These include a star followed by a no-break space, ',', ']' or '#', stars inside quotes or
  // comments, and the empty text.
  for (const char* text : {"* item", "a*b", "x: '*a'", "x: \"*a\"", "# *a", "x: 1 # *a", "x: *", "x: *,", "[*]",
                           "x: \"a\\\"*b\"", "x: '*a''*b'", "*\u00a0x", "a: *#", ""}) {
    EXPECT_FALSE(prescan_frontmatter_aliases(text)) << text;
  }
}

TEST(FrontmatterRepair, RepairLine) {
  struct Case {
    std::string line, expected;
  };
  // "dates:" does not start with "date:", so its line stays unchanged. "date:" is too short for
  // the date rule.
  const Case cases[] = {
      {"date: 2024-03-05T10:00:00", "date: 2024-03-05T10:00:00+02:00"},
      {"  date:   2024-03-05T10:00:00  ", "date: 2024-03-05T10:00:00+02:00"},
      {"date: 2024-03-05T10:00:00Z", "date: 2024-03-05T10:00:00Z"},
      {"date: 2024-03-05T10:00:00-05:00", "date: 2024-03-05T10:00:00-05:00"},
      {"date: 2024-03-05T10:00:00+01:00", "date: 2024-03-05T10:00:00+01:00"},
      {"date: 2024-03-05", "date: 2024-03-05"},
      {"date:", "date:"},
      {"dates: 2024-03-05T10", "dates: 2024-03-05T10"},
      {"people: [[Ana Lima]], [[Bo]]", "people: [Ana Lima, Bo]"},
      {"  people: [Ana, , [[Bo]] ]", "  people: [Ana, Bo]"},
      {"people: []", "people: []"},
      {"people: Ana, Bo", "people: Ana, Bo"},
      {"  due: next Friday", "  due: \"next Friday\""},
      {"\tdue: soon ", " due: \"soon\""},
      {"\u3000due: soon", "   due: \"soon\""},  // one space per byte of indentation
      {"due: 2024-03-08", "due: 2024-03-08"},
      {"due:", "due:"},
      {"due:   ", "due:   "},
      {"due: \"x\" y", "due: \"x\" y"},
      {"due: Ana's \"day\"", "due: Ana's \"day\""},
      {"  title: x ", "  title: x "},
  };
  // Every case passes "+02:00", so any offset an expected line gains comes from this argument.
  for (const auto& c : cases) EXPECT_EQ(repair_frontmatter_line(c.line, "+02:00"), c.expected) << c.line;
}

TEST(FrontmatterRepair, CurrentLocalOffsetText) {
  const struct {
    const char* zone;
    const char* offset;
  } cases[] = {{"UTC", "+00:00"}, {"Asia/Kathmandu", "+05:45"}, {"Etc/GMT+5", "-05:00"}, {"Etc/GMT-14", "+14:00"}};
  for (const auto& c : cases) {
    markdown::testing::ScopedTimeZone tz(c.zone);
    EXPECT_EQ(current_local_offset_text(), c.offset) << c.zone;
  }
}

}  // namespace
}  // namespace pellora::graph
