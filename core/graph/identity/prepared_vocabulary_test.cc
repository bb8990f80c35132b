/*
 * Checks that a PeopleIndex layered over a prepared vocabulary answers exactly as one built from
 * the note's entries followed by the vocabulary's. For each scenario both indexes are built with
 * the same observed names. A shared probe list is then put to resolve_person,
 * resolve_or_new_person and lookup_alias_candidates, and resolve_vocabulary_entity is run on every
 * entry from either list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/identity/person_identity.h"

namespace pellora::graph {
namespace {

// Builds an EntityRef with its fields in the order slug, label, aliases.
EntityRef ref(std::string slug, std::string label, std::vector<std::string> aliases = {}) {
  return EntityRef{std::move(slug), std::move(label), std::move(aliases)};
}

// One case: a label for failure messages, the note's entries, the vocabulary's entries, and the
// observed names in counting order.
struct Scenario {
  const char* name;
  std::vector<EntityRef> note;
  std::vector<EntityRef> vocabulary;
  std::vector<std::string> observed;
};

// The index built over a prepared vocabulary must answer every question exactly as the index built
// by registering the note's entries followed by the vocabulary's.
TEST(PreparedVocabulary, ResolvesAsTheFullRegistration) {
  const std::vector<Scenario> scenarios = {
      {"note person takes the vocabulary's aliases",
       {ref("ana-lima", "Ana Lima", {"AL"})},
       {ref("ana-lima", "ana lima", {"Ana", "al", "Lima"}), ref("bo", "Bo")},
       {"Ana", "Bo"}},
      {"vocabulary entries merge among themselves, then into the note",
       {ref("sam", "SAM")},
       {ref("sam", "Sam", {"Sammy"}), ref("sam", "sam", {"S"}), ref("sam", "Samuel"), ref("sam-lee", "Sam Lee", {"Sam"})},
       {"Sammy", "Samuel", "Sam"}},
      {"ties broken by observed names, note people among the candidates",
       {ref("sam-park", "Sam Park", {"Sam"})},
       {ref("sam-lee", "Sam Lee", {"Sam"}), ref("sam-cho", "Sam Cho", {"Sam"})},
       {"Sam Lee", "sam", "@Sam Lee", "Sam Cho"}},
      {"tied everywhere",
       {ref("bo-chen", "Bo Chen", {"Bo"})},
       {ref("bo-diaz", "Bo Diaz", {"Bo"})},
       {"Bo"}},
      {"shared slug, different labels",
       {ref("ana-lima", "Ana")},
       {ref("ana-lima", "Ana Lima"), ref("ana-lima", "Ana M. Lima"), ref("ana-lima", "ANA")},
       {"Ana M. Lima", "ana_lima", "Ana"}},
      {"implausible and role-laden entries",
       {ref("team", "The Team", {"Ana"}), ref("x", "Dee (Tech Lead)")},
       {ref("speaker-1", "Speaker 1"), ref("dee", "dee", {"D"}), ref("x", "Unknown Speaker", {"Bo"})},
       {"Dee", "D", "Bo"}},
      {"no note entities", {}, {ref("eve", "Eve", {"E"}), ref("eve", "EVE", {"e", "Evie"})}, {"Evie", "E"}},
      {"no vocabulary", {ref("fay", "Fay")}, {}, {"Fay"}},
  };
  // Most probes belong to other scenarios, so each scenario also checks that misses agree. The
  // blank, speaker and placeholder probes cover queries that resolve to nothing.
  const std::vector<std::string> probes = {
      "Ana", "ana lima", "AL", "Lima", "Bo", "bo diaz", "Sam", "sam", "Sammy", "Samuel", "S", "Sam Lee", "Sam Cho",
      "Sam Park", "@@sam", "ana_lima", "Ana M. Lima", "ANA", "Dee", "D", "Dee - tech lead", "Eve", "E", "Evie", "Fay",
      "Nobody Here", "  ", "Speaker 1", "The Team"};
  for (const Scenario& s : scenarios) {
    // Note first, then vocabulary, which is the registration order the layered index must
    // reproduce.
    std::vector<EntityRef> all = s.note;
    all.insert(all.end(), s.vocabulary.begin(), s.vocabulary.end());
    const PeopleIndex full = build_people_index(all, s.observed);
    const PreparedVocabulary vocabulary = prepare_vocabulary(s.vocabulary);
    const PeopleIndex layered = build_people_index(prepare_people_entities(s.note), vocabulary, s.observed);
    for (const std::string& probe : probes) {
      EXPECT_EQ(resolve_person(layered, probe), resolve_person(full, probe)) << s.name << ": " << probe;
      EXPECT_EQ(resolve_or_new_person(layered, probe), resolve_or_new_person(full, probe)) << s.name << ": " << probe;
      // Only the number of candidates is compared here.
      EXPECT_EQ(lookup_alias_candidates(layered, probe).size(), lookup_alias_candidates(full, probe).size())
          << s.name << ": " << probe;
    }
    for (const EntityRef& entity : all) {
      EXPECT_EQ(resolve_vocabulary_entity(layered, entity), resolve_vocabulary_entity(full, entity))
          << s.name << ": " << entity.label;
    }
  }
}

}  // namespace
}  // namespace pellora::graph
