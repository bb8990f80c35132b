/*
 * Tests the POSIX TZ rule reader: parsing rule strings into PosixTimeZone, the UTC offset it gives
 * at an instant, the offsets a local wall-clock time can have around a switch, and taking the rule
 * footer out of a TZif file. Offsets are seconds east of UTC, the opposite sign of the hours
 * written in the rule, so EST5 gives -18000.
 */
#include "core/markdown/posix_tz.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::markdown {
namespace {

constexpr std::int64_t JUL_1_2040 = 2224713600;  // 2040-07-01T00:00:00Z
constexpr std::int64_t JAN_1_2040 = 2208988800;  // 2040-01-01T00:00:00Z

TEST(PosixTimeZone, OffsetsOfRules) {
  struct Case {
    std::string rule;
    std::int32_t january;
    std::int32_t july;
  };
  // In the AEST case the start rule falls later in the year than the end rule, so daylight time
  // spans the turn of the year and January gets +11 h.
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600, -4 * 3600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 11 * 3600, 10 * 3600},
      {"<+0330>-3:30", 12600, 12600},
      {"JST-9", 9 * 3600, 9 * 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", -3 * 3600, -2 * 3600},
      {"XXX3YYY,J60/0,J244/0", -3 * 3600, -2 * 3600},
      {"XXX3YYY,0/0,J365/25", -2 * 3600, -2 * 3600},  // daylight time all year
      {"EST5EDT", -5 * 3600, -5 * 3600},               // no rule: no switch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::optional<PosixTimeZone> zone = PosixTimeZone::parse(c.rule);
    ASSERT_TRUE(zone.has_value());
    // Sampling at noon UTC stays on the same local date for every offset listed, from -5 h to +11
    // h.
    EXPECT_EQ(zone->offset_at(JAN_1_2040 + 12 * 3600), c.january);
    EXPECT_EQ(zone->offset_at(JUL_1_2040 + 12 * 3600), c.july);
  }
  // Refused: empty text, a two-letter name, a name with no offset, a daylight name with one rule,
  // month 13, week 6, Julian day 0, a two-letter quoted name and trailing text.
  for (std::string_view bad : {"", "E5", "EST", "EST5EDT,M3.2.0", "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0",
                               "EST5EDT,J0,J100", "<AB>5", "EST5EDT,M3.2.0,M11.1.0x"}) {
    EXPECT_FALSE(PosixTimeZone::parse(bad).has_value()) << bad;
  }
}

TEST(PosixTimeZone, TransitionsOnTheRightClock) {
  std::optional<PosixTimeZone> zone = PosixTimeZone::parse("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(zone.has_value());
  const std::int64_t spring = 2215062000;  // 2040-03-11 02:00 EST = 07:00Z
  EXPECT_EQ(zone->offset_at(spring - 1), -5 * 3600);
  EXPECT_EQ(zone->offset_at(spring), -4 * 3600);
  const std::int64_t autumn = 2235621600;  // 2040-11-04 02:00 EDT = 06:00Z
  EXPECT_EQ(zone->offset_at(autumn - 1), -4 * 3600);
  EXPECT_EQ(zone->offset_at(autumn), -5 * 3600);

  // The clock goes from 02:00 straight to 03:00, so 02:30 local never happens and no offset fits
  // it.
  const std::int64_t local_spring_gap = 2215062000 - 5 * 3600 + 1800;  // 2040-03-11 02:30 local
  EXPECT_EQ(zone->offsets_for_local(local_spring_gap).count, 0);
  // 01:30 happens once on daylight time and again on standard time; the daylight offset is
  // expected first.
  PosixTimeZone::LocalOffsets twice = zone->offsets_for_local(2235621600 - 4 * 3600 - 1800);  // 01:30 local
  ASSERT_EQ(twice.count, 2);
  EXPECT_EQ(twice.offsets[0], -4 * 3600);
}

TEST(PosixTimeZone, FooterOfAZoneFile) {
  EXPECT_EQ(tzif_footer(std::string("TZif2") + std::string(40, '\0') + "\nEST5EDT,M3.2.0,M11.1.0\n"),
            "EST5EDT,M3.2.0,M11.1.0");
  // A zero version byte marks a version-one file, which has no footer, so the trailing rule is
  // ignored.
  EXPECT_EQ(tzif_footer(std::string("TZif\0", 5) + std::string(40, '\0') + "\nEST5\n"), "");
  EXPECT_EQ(tzif_footer("TZif2"), "");
}

}  // namespace
}  // namespace pellora::markdown
