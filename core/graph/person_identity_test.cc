/*
 * Tests the person-identity helpers with tables of names and expected results: role detection and
 * stripping, speaker-label cleaning, plausibility and display-name choice. Each test passes its
 * inputs to one function and names the failing input.
 */
#include "core/graph/person_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::graph {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// A std::array given too few initialisers still compiles, with empty trailing entries. Pinning the
// last entry of each list catches a lost one.
TEST(PersonIdentity, WordListsHaveTheirSizes) {
  EXPECT_EQ(ROLE_TITLES.front(), "engineering manager");
  EXPECT_EQ(ROLE_TITLES.back(), "tech lead");
  EXPECT_EQ(PLACEHOLDER_NAMES.back(), "additional devops team members");
  EXPECT_EQ(GENERIC_NAME_WORDS.back(), "unassigned");
}

// Titles are found anywhere in the text, with '-' read as a space. 'teamlead', 'lead' and
// 'engineer' alone are not titles.
TEST(PersonIdentity, RoleDescriptor) {
  for (const char* text : {"a senior engineer at Acme", "the design lead", "The the Tech-Lead", "  an Engineering Manager",
                           "BACKEND-ENGINEER", "works on the core team"}) {
    EXPECT_TRUE(is_role_descriptor(text)) << text;
  }
  for (const char* text : {"Acme", "", "head of product", "lead", "teamlead", "engineer"}) {
    EXPECT_FALSE(is_role_descriptor(text)) << text;
  }
}

// Only a trailing title is cut. 'Ana, Acme' and a text that is only a title stay as they are,
// while ', tech lead' leaves an empty text.
TEST(PersonIdentity, StripRoleSuffix) {
  const TextCase cases[] = {
      {"Ana, Acme", "Ana, Acme"},
      {"Ana, head of product", "Ana, head of product"},
      {"Ana, the product manager", "Ana"},
      {"Ana Lima (Product Manager)", "Ana Lima"},
      {"Ana (Acme)", "Ana (Acme)"},
      {"Ana \u2014 tech lead", "Ana"},
      {"Ana \u2013 design lead", "Ana"},
      {"Ana - Core Team", "Ana"},
      {"Ana-design lead", "Ana"},  // no spaced dash: the trailing-title rule cuts it
      {"Ana from the core team", "Ana"},
      {"Ana the tech lead", "Ana"},
      {"Ana Lima product manager", "Ana Lima"},
      {"Ana Lima-Product-Manager", "Ana Lima"},
      {"Product Manager", "Product Manager"},
      {", tech lead", ""},
      {"  Ana  ", "  Ana  "},
      // Lower-casing İ grows it by one byte; the cut still lands before the title.
      {"\u0130\u0130 tech lead", "\u0130\u0130"},
      // The Kelvin sign lower-cases to one byte ‘k’ inside the title.
      {"Ana Bac\u212Aend Engineer", "Ana"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_role_suffix(c.input), c.expected) << c.input;
}

// 'speaker' must be a whole word followed by a number. Roles and speaker numbers are stripped in
// whichever order they trail, so 'Bo, tech lead - speaker-1' gives 'Bo'.
TEST(PersonIdentity, CleanSpeakerLabel) {
  const TextCase cases[] = {
      {"Ana Lima (Product Manager)", "Ana Lima"},
      {"Ana Lima - Speaker 2", "Ana Lima"},
      {"Speaker 3", ""},
      {"speaker-2", ""},
      {"Speaker3", ""},
      {"Bo, tech lead - speaker-1", "Bo"},
      {"Loudspeaker 2", "Loudspeaker 2"},
      {"Speaker", "Speaker"},
      {"Ana SPEAKER  -- 12 \t", "Ana"},
      {"Ana Speaker 2 (Tech Lead)", "Ana"},
      {"Speaker 2 - Speaker 1", ""},
      {"  Ana  ", "Ana"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_speaker_label(c.input), c.expected) << c.input;
}

// Dashes become spaces and whitespace collapses before the placeholder check, so 'new-member' and
// 'THE group' fail. 'Participants' is a single word, yet it fails because it is a placeholder.
TEST(PersonIdentity, Plausibility) {
  for (const char* name : {"Ana", "engineering", "Crew", "Ana Lima", "devops lead ana", "Speaker 1"}) {
    EXPECT_TRUE(is_plausible_person_name(name)) << name;
  }
  for (const char* name : {"", "  ", "Unknown Speaker", "The Team", "Team Crew", "new qa member", "devops crew",
                           "new-member", "  THE \u3000 group ", "Participants"}) {
    EXPECT_FALSE(is_plausible_person_name(name)) << name;
  }
}

// 'Élan' and 'Zeno' both have four characters. Lower-cased, 'élan' starts with byte 0xC3, which
// sorts after 'z', so Zeno wins. With equal lower case, 'Ana Lima' wins over 'ana lima' because
// 'A' sorts before 'a'.
TEST(PersonIdentity, ChooseDisplayName) {
  struct Case {
    std::string slug, stored, fresh, expected;
  };
  const Case cases[] = {
      {"ana-lima", "Ana", "Ana Lima", "Ana Lima"},            // slug match
      {"ana-lima", "Ana Lima", "Ana L. Lima", "Ana Lima"},    // slug match beats more words
      {"ana-lima", "ana lima", "Ana Lima", "Ana Lima"},       // raw order after equal lower case
      {"ana-lima", "Ana Lima", "ana lima", "Ana Lima"},
      {"ana-lima", "Ana Lima", "Ana Lima", "Ana Lima"},
      {"x", "Ana Lima", "Ana", "Ana Lima"},                   // more words
      {"x", "Élan", "Zeno", "Zeno"},                          // characters, not bytes, then lower-case order
      {"x", "Anabel", "Ana", "Anabel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_display_name(c.slug, c.stored, c.fresh), c.expected) << c.stored << " / " << c.fresh;
  }
}

}  // namespace
}  // namespace pellora::graph
