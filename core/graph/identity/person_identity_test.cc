/*
 * Checks the single-name rules (word lists, role descriptors and suffixes, speaker labels,
 * plausibility, display-name choice, canonical entity form) and then the people index built from
 * entity refs and observed names. Each index test builds a PeopleIndex with build_people_index,
 * then queries it through resolve_person, resolve_or_new_person, lookup_alias_candidates or
 * resolve_vocabulary_entity and compares the answers with expected EntityRefs. Observed names are
 * counted one after another, so the order of that list decides mention counts and who wins a
 * shared key. Some tests build the same index directly and over a prepared vocabulary and expect
 * identical answers.
 */
#include "core/graph/identity/person_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellora::graph {
namespace {

// One input and the exact string the function under test must return for it, with no trimming
// allowed beyond what the function itself does.
struct TextCase {
  std::string input;
  std::string expected;
};

// Pins the first and last entry of each word list, so editing either end of a list fails here.
TEST(PersonIdentity, WordListsHaveTheirSizes) {
  EXPECT_EQ(ROLE_TITLES.front(), "engineering manager");
  EXPECT_EQ(ROLE_TITLES.back(), "tech lead");
  EXPECT_EQ(PLACEHOLDER_NAMES.back(), "additional devops team members");
  EXPECT_EQ(GENERIC_NAME_WORDS.back(), "unassigned");
}

TEST(PersonIdentity, RoleDescriptor) {
  // The text is lower-cased, dashes become spaces, it is trimmed, and repeated leading "the ", "a
  // ", "an " are dropped before searching for any role title as a substring, so "The the
  // Tech-Lead" becomes "tech lead".
  for (const char* text : {"a senior engineer at Acme", "the design lead", "The the Tech-Lead", "  an Engineering Manager",
                           "BACKEND-ENGINEER", "works on the core team"}) {
    EXPECT_TRUE(is_role_descriptor(text)) << text;
  }
  // After the same normalising, none of these contains a whole role title as a substring, and the
  // empty string has nothing to match.
  for (const char* text : {"Acme", "", "head of product", "lead", "teamlead", "engineer"}) {
    EXPECT_FALSE(is_role_descriptor(text)) << text;
  }
}

TEST(PersonIdentity, StripRoleSuffix) {
  // strip_role_suffix tries in order: a ", " split, a trailing " (...)", a spaced em dash, en dash
  // or hyphen, then " from " or " the " with a non-empty head, and finally a title ending the
  // lower-cased text after a space. A part that is not a role descriptor leaves the name
  // untouched, and "  Ana  " shows that no rule also means no trimming. ", tech lead" gives ""
  // because the comma rule does not require a head. "Product Manager" survives because the
  // trailing-title rule needs text longer than the title.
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

TEST(PersonIdentity, CleanSpeakerLabel) {
  // clean_speaker_label trims, then repeats strip_role_suffix followed by dropping "speaker N"
  // until the length stops changing. "Speaker 2 - Speaker 1" loses "Speaker 1" on the first pass
  // and "Speaker 2" on the second. "Loudspeaker 2" stays because "speaker" must start the text or
  // follow a space or "-". "Speaker" stays because a digit is required.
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

TEST(PersonIdentity, Plausibility) {
  // A single word passes unless it is a placeholder name, so "engineering" and "Crew" count. A
  // multi-word name needs one word outside GENERIC_NAME_WORDS, which "ana" supplies in "devops
  // lead ana".
  for (const char* name : {"Ana", "engineering", "Crew", "Ana Lima", "devops lead ana", "Speaker 1"}) {
    EXPECT_TRUE(is_plausible_person_name(name)) << name;
  }
  // "Participants" is one word, so it can fail only as a listed placeholder. The multi-word names
  // here fail as placeholders or because every word is generic.
  for (const char* name : {"", "  ", "Unknown Speaker", "The Team", "Team Crew", "new qa member", "devops crew",
                           "new-member", "  THE \u3000 group ", "Participants"}) {
    EXPECT_FALSE(is_plausible_person_name(name)) << name;
  }
}

// Names are ranked by whether they slugify to the slug, then by word count, then by character
// count, and the higher rank wins. A full tie goes to the smaller lower-cased form, then to the
// smaller raw bytes. "Élan" and "Zeno" both have 4 characters; "zeno" sorts first because the
// UTF-8 lead byte of "é" is above "z". "ana lima" loses to "Ana Lima" since 'A' is below 'a'.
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

// Builds an EntityRef with its fields in the order slug, label, aliases.
EntityRef ref(std::string slug, std::string label, std::vector<std::string> aliases = {}) {
  return EntityRef{std::move(slug), std::move(label), std::move(aliases)};
}

TEST(PersonIdentity, CanonicalEntityRef) {
  struct Case {
    EntityRef given;
    std::optional<EntityRef> expected;
  };
  // A blank label falls back to the slug. The display name is speaker-cleaned and must be
  // plausible and slugify to something non-empty. The entity's own slug, after cleaning and
  // slugifying, is kept only if it equals the name slug or extends it after a "-".
  // "ana-lima-product-manager" is cleaned to "ana-lima". Aliases are trimmed, empty ones are
  // dropped, and later duplicates under ASCII lower case are dropped, so " Bo " survives as "Bo"
  // while "bo" and "BO" go.
  const Case cases[] = {
      {ref("ana-lima", "Ana"), ref("ana-lima", "Ana")},  // the slug is a more specific form of the name
      {ref("anabel", "Ana"), ref("ana", "Ana")},         // a longer slug without "-" after the name is not
      {ref("ana-x", "Bob"), ref("bob", "Bob")},
      {ref("bo-chen", " "), ref("bo-chen", "bo-chen")},
      {ref("ana-lima-product-manager", " Ana Lima (Product Manager) "), ref("ana-lima", "Ana Lima")},
      {ref("x", "Crew"), ref("crew", "Crew")},
      {ref("x", "Ana", {" Bo ", "bo", "", "BO", "Al"}), ref("ana", "Ana", {"Bo", "Al"})},
      {ref("speaker-1", "Speaker 1"), std::nullopt},
      {ref("x", "Unknown Speaker"), std::nullopt},
      {ref("x", "The Team"), std::nullopt},
      {ref("x", "Team Crew"), std::nullopt},
      {ref("", ""), std::nullopt},
      {ref("x", "!!!"), std::nullopt},  // plausible as one word, but its slug is empty
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_entity_ref(c.given), c.expected) << c.given.label;
}

// Turns a brace list of C strings into the observed-name vector that build_people_index takes.
std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(PersonIdentity, SameSlugAndLabelMergeIntoOnePerson) {
  const std::vector<EntityRef> people = {ref("ana-lima", "Ana Lima", {"Ana"}), ref("ana-lima", "ana lima", {"ANA", "AL"})};
  const PeopleIndex index = build_people_index(people, {});
  // The two entries agree on slug and on lower-cased label, so they are expected to become one
  // person. Its label is chosen by raw byte order and its aliases are united case-insensitively,
  // keeping the first spelling.
  ASSERT_EQ(index.persons.size(), 1u);
  EXPECT_EQ(index.persons[0].person, ref("ana-lima", "Ana Lima", {"Ana", "AL"}));
  // Two merged entries with no observed names still give a count of 1.
  EXPECT_EQ(index.persons[0].mentions, 1u);
  EXPECT_EQ(lookup_alias_candidates(index, "al"), std::vector<size_t>{0});

  // A merge after other people lists the person once more only under keys it did not have.
  const std::vector<EntityRef> interleaved = {ref("ana-lima", "Ana Lima", {"Ana"}), ref("bo", "Bo", {"Ana"}),
                                              ref("ana-lima", "ana lima", {"ANA", "AL"})};
  const PeopleIndex later = build_people_index(interleaved, {});
  ASSERT_EQ(later.persons.size(), 2u);
  // Person 0 sits before Bo under "ana", as first registered, and is not listed twice even though
  // the third entry repeats that alias.
  EXPECT_EQ(later.alias_map.at("ana"), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(later.alias_map.at("al"), std::vector<size_t>{0});
  EXPECT_EQ(later.slug_map.at("ana-lima"), std::vector<size_t>{0});
}

TEST(PersonIdentity, SharedSlugKeyGoesToTheMostMentionedPerson) {
  const std::vector<EntityRef> people = {ref("ana-lima", "Ana Lima"), ref("ana-lima", "Ana M. Lima")};
  const PeopleIndex tied = build_people_index(people, {});
  ASSERT_EQ(tied.persons.size(), 2u);
  // The labels differ, so two persons share the slug key at equal counts and lookup answers
  // nothing. resolve_or_new_person then builds a fresh ref from the trimmed query.
  EXPECT_EQ(resolve_person(tied, "ana_lima"), std::nullopt);
  EXPECT_EQ(resolve_or_new_person(tied, " ana_lima "), ref("ana-lima", "ana_lima"));

  const PeopleIndex counted = build_people_index(people, names({"Ana M. Lima", "nobody at all"}));
  EXPECT_EQ(counted.persons[0].mentions, 1u);
  EXPECT_EQ(counted.persons[1].mentions, 2u);
  // Person 1 gets the only matching observed name and leads with 2 mentions. The ref returned
  // carries the canonical slug of its label, "ana-m-lima", not the stored "ana-lima", because the
  // stored slug does not extend the name slug.
  EXPECT_EQ(resolve_person(counted, "ana_lima"), ref("ana-m-lima", "Ana M. Lima"));
}

// A key shared by more people than are scanned per lookup answers as a short key would, also when a
// mention lands between two lookups of it, in a note's own index and through a prepared vocabulary.
TEST(PersonIdentity, KeyOfManyPeopleFollowsTheMentions) {
  std::vector<EntityRef> people;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      // 26×26×2 = 1352 entries share slug "bob". Indices 0, 1 and 2 are "Bob aaa", "Bob aab" and
      // "Bob aba".
      for (char c = 'a'; c <= 'b'; ++c) people.push_back(ref("bob", std::string("Bob ") + a + b + c));
    }
  }
  ASSERT_GT(people.size(), 1024u);
  const auto observed = names({"bob", "Bob aab", "bob", "@bob", "Bob aba", "Bob aba", "Bob aba", "Bob aba"});
  const PreparedVocabulary vocabulary = prepare_vocabulary(people);
  const PeopleIndex direct = build_people_index(people, observed);
  const PeopleIndex shared = build_people_index(std::vector<PreparedEntity>{}, vocabulary, observed);
  for (const PeopleIndex* index : {&direct, &shared}) {
    // "bob" ties at first; "Bob aab" then leads it and takes the next two (4 mentions); "Bob aba"
    // draws level and passes it (5), so the key changes hands.
    EXPECT_EQ(resolve_person(*index, "bob"), ref("bob-aba", "Bob aba"));
    EXPECT_EQ(resolve_person(*index, "bob!"), ref("bob-aba", "Bob aba"));
  }
  EXPECT_EQ(direct.persons[1].mentions, 4u);
  EXPECT_EQ(direct.persons[2].mentions, 5u);
  // With an empty note, the vocabulary persons keep their positions, and their counts live in
  // vocabulary_mentions rather than in persons.
  EXPECT_EQ(shared.vocabulary_mentions[1], 4u);
  EXPECT_EQ(shared.vocabulary_mentions[2], 5u);

  const PeopleIndex tied = build_people_index(people, names({"Bob aab", "Bob aba"}));
  // Each observed label lifts its person to 2, so the key stays tied and resolves to nothing.
  EXPECT_EQ(resolve_person(tied, "bob"), std::nullopt);
}

TEST(PersonIdentity, AmbiguousAliasFallsBackToSlugThenToANewPerson) {
  const std::vector<EntityRef> people = {ref("bo-chen", "Bo Chen", {"Bo"}), ref("bo-diaz", "Bo Diaz", {"Bo"})};
  const PeopleIndex tied = build_people_index(people, {});
  EXPECT_EQ(lookup_alias_candidates(tied, "BO").size(), 2u);
  EXPECT_EQ(resolve_person(tied, "Bo"), std::nullopt);
  // Both persons share alias "Bo", so lookup (case-insensitive) returns two candidates. The new
  // person is built from the handle-stripped query.
  EXPECT_EQ(resolve_or_new_person(tied, "@Bo"), ref("bo", "Bo"));

  // Counting is sequential: "Bo" is ambiguous until "Bo Chen" has been counted.
  const PeopleIndex late = build_people_index(people, names({"Bo", "Bo Chen"}));
  EXPECT_EQ(late.persons[0].mentions, 2u);
  const PeopleIndex early = build_people_index(people, names({"Bo Chen", "Bo", " @@bo "}));
  // "Bo Chen" reaches 2 first, so "Bo" and " @@bo " now resolve to it, giving 3 and then 4. Bo
  // Diaz keeps its starting 1.
  EXPECT_EQ(early.persons[0].mentions, 4u);
  EXPECT_EQ(early.persons[1].mentions, 1u);
  EXPECT_EQ(resolve_person(early, "bo"), ref("bo-chen", "Bo Chen", {"Bo"}));
}

TEST(PersonIdentity, ResolutionCleansHandlesAndUsesRoleFreeKeys) {
  const std::vector<EntityRef> people = {ref("ana", "Ana (Tech Lead)"), ref("bo", "Bo")};
  const PeopleIndex index = build_people_index(people, {});
  // The stored label was canonicalised to "Ana", and leading "@" signs are stripped from the query
  // before lookup.
  EXPECT_EQ(resolve_person(index, "@@ana"), ref("ana", "Ana"));
  EXPECT_EQ(resolve_person(index, "ANA (tech lead)"), ref("ana", "Ana"));
  EXPECT_EQ(resolve_person(index, "Ana - Tech Lead"), ref("ana", "Ana"));  // through the slug key "ana-tech-lead"
  EXPECT_EQ(resolve_person(index, "  @  "), std::nullopt);
  EXPECT_EQ(resolve_or_new_person(index, "  @  "), std::nullopt);
  // A query that leaves nothing after cleaning, or only characters that slugify to nothing, yields
  // no new person.
  EXPECT_EQ(resolve_or_new_person(index, "!!!"), std::nullopt);
  // Unlike canonical_entity_ref, which rejects a speaker label, the new-person path keeps "Speaker
  // 2" under its own slug.
  EXPECT_EQ(resolve_or_new_person(index, "Speaker 2"), ref("speaker-2", "Speaker 2"));
  EXPECT_TRUE(lookup_alias_candidates(index, "zed").empty());
}

TEST(PersonIdentity, ImplausibleEntriesRegisterNothing) {
  const std::vector<EntityRef> people = {ref("team", "The Team", {"Ana"}), ref("speaker-1", "Speaker 1")};
  const PeopleIndex index = build_people_index(people, names({"Ana"}));
  // Both entries fail canonicalisation, so neither their aliases nor their slugs are registered,
  // and the observed "Ana" counts for no one.
  EXPECT_TRUE(index.persons.empty());
  EXPECT_TRUE(index.alias_map.empty());
  EXPECT_TRUE(index.slug_map.empty());
}

TEST(PersonIdentity, PreparedVocabularyGivesTheSameIndex) {
  const std::vector<EntityRef> note = {ref("bo", "Bo"), ref("ana-lima", "Ana")};
  const std::vector<EntityRef> vocabulary = {ref("bo", "BO", {"Bobby"}), ref("ana-lima", "Ana Lima")};
  std::vector<EntityRef> all = note;
  all.insert(all.end(), vocabulary.begin(), vocabulary.end());
  const auto observed = names({"Ana Lima", "bobby"});
  const PeopleIndex direct = build_people_index(all, observed);
  const PeopleIndex prepared =
      build_people_index(prepare_people_entities(note), prepare_people_entities(vocabulary), observed);
  ASSERT_EQ(direct.persons.size(), prepared.persons.size());
  for (size_t i = 0; i < direct.persons.size(); ++i) {
    EXPECT_EQ(direct.persons[i].person, prepared.persons[i].person);
    EXPECT_EQ(direct.persons[i].mentions, prepared.persons[i].mentions);
  }
  EXPECT_EQ(direct.alias_map, prepared.alias_map);
  EXPECT_EQ(direct.slug_map, prepared.slug_map);
}

TEST(PersonIdentity, ResolveVocabularyEntity) {
  const std::vector<EntityRef> note = {ref("ana-lima", "Ana"), ref("bo", "Bo")};
  const std::vector<EntityRef> vocabulary = {ref("ana-lima", "Ana Lima", {"Ana L"}), ref("bo", "bo", {"Bobby"})};
  std::vector<EntityRef> all = note;
  all.insert(all.end(), vocabulary.begin(), vocabulary.end());

  // Label and canonical slug disagree: the canonical slug is looked up; a tie keeps the canonical entry.
  const PeopleIndex tied = build_people_index(all, {});
  // The note entry "Ana" and the vocabulary entry "Ana Lima" stay separate persons on slug
  // "ana-lima". At equal counts the canonical entry itself is returned, and one observed "Ana
  // Lima" hands the key to the vocabulary person.
  EXPECT_EQ(resolve_vocabulary_entity(tied, note[0]), ref("ana-lima", "Ana"));
  const PeopleIndex counted = build_people_index(all, names({"Ana Lima"}));
  EXPECT_EQ(resolve_vocabulary_entity(counted, note[0]), ref("ana-lima", "Ana Lima", {"Ana L"}));

  // Label and slug agree: the label is looked up (here the merged person).
  EXPECT_EQ(resolve_vocabulary_entity(tied, note[1]), ref("bo", "Bo", {"Bobby"}));
  // Nothing registered: the canonical entry itself.
  EXPECT_EQ(resolve_vocabulary_entity(PeopleIndex{}, ref("cy-d", "Cy D", {" x "})), ref("cy-d", "Cy D", {"x"}));
  // An entity with no canonical form resolves to nothing.
  EXPECT_EQ(resolve_vocabulary_entity(tied, ref("x", "Unknown")), std::nullopt);
}

}  // namespace
}  // namespace pellora::graph
