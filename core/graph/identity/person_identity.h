// Person identity: turns the many ways notes name people (attendee lists, free-text lists, entity
// links, transcript speaker labels, the desktop application's known people) into one person each.
//
// Every operation is a pure function of its arguments. A PeopleIndex lives for one note. Trimming,
// words and the lower-casing modes are those of text_keys.h; all other comparisons are byte
// comparisons unless a function says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/markdown/records.h"

namespace pellora::graph {

using markdown::EntityRef;

inline constexpr std::array<std::string_view, 17> ROLE_TITLES = {
    "engineering manager", "technical lead",     "engineering lead",  "product manager",   "project manager",
    "product lead",        "design lead",        "senior engineer",   "lead engineer",     "principal engineer",
    "backend engineer",    "frontend engineer",  "software engineer", "core team",         "team member",
    "team lead",           "tech lead"};

inline constexpr std::array<std::string_view, 36> PLACEHOLDER_NAMES = {
    "all",         "none",         "none identified", "not identified", "unknown",      "unknown speaker",
    "unnamed",     "unassigned",   "everyone",        "everybody",      "anyone",       "someone",
    "somebody",    "nobody",       "no one",          "team",           "the team",     "team member",
    "team members", "group",       "the group",       "others",         "attendee",     "attendees",
    "participant", "participants", "speaker",         "speakers",       "devops",       "chatbot",
    "qa engineer", "chatbot owner", "chatbot owner developer", "new member", "new qa member",
    "additional devops team members"};

inline constexpr std::array<std::string_view, 39> GENERIC_NAME_WORDS = {
    "team",     "teams",      "group",      "groups",     "devops",  "ops",      "qa",       "member",
    "members",  "new",        "additional", "the",        "a",       "an",       "engineering",
    "engineer", "developer",  "dev",        "owner",      "manager", "lead",     "leads",    "staff",
    "crew",     "admin",      "intern",     "analyst",    "designer", "consultant", "chatbot", "bot",
    "others",   "attendees",  "participants", "speaker",  "speakers", "unknown", "unnamed",  "unassigned"};

// True when the text (lower-cased, "-" as spaces, trimmed, leading "the ", "a ", "an " removed)
// contains one of ROLE_TITLES: ‘a senior engineer at Acme’ is one, ‘Acme’ is not.
bool is_role_descriptor(std::string_view text);

// The name without a trailing role: ‘Ana, the product manager’, ‘Ana (Tech Lead)’,
// ‘Ana - design lead’, ‘Ana from the core team’ and ‘Ana Lima product manager’ all give the name
// before the role. Returns the name unchanged (not even trimmed) when no rule applies; may return
// an empty text when a separator starts the name.
std::string strip_role_suffix(std::string_view name);

// Trims the name, then strips roles and trailing speaker numbers until nothing changes:
// ‘Ana Lima - Speaker 2’ gives ‘Ana Lima’, ‘Speaker 3’ an empty text.
std::string clean_speaker_label(std::string_view name);

// False for empty names, placeholders (‘unknown speaker’, ‘the team’) and names of several words
// that are all generic (‘devops crew’); a single word is always plausible.
bool is_plausible_person_name(std::string_view name);

// Which of two names of one person to show: slug match first, then more words, then more
// characters, then the smaller lower-cased form, then the smaller raw text; the stored name on
// full equality. Returns a copy of the winner.
std::string choose_display_name(std::string_view slug, std::string_view stored_name, std::string_view new_name);

// The canonical form of an entity entry: the display name is the cleaned label (or slug when the
// label is blank); nothing when that name is implausible or has an empty slug. The given slug is
// kept when it is the name's slug or a more specific form of it (name ‘Ana’, slug ‘ana-lima’);
// aliases are trimmed, empty and ASCII case-insensitive repeats dropped.
std::optional<EntityRef> canonical_entity_ref(const EntityRef& entity);

// One known person of a note's index.
struct PersonEntry {
  EntityRef person;
  // 1 at registration, plus one for every observed name of the note that resolves to it.
  uint64_t mentions = 1;
};

struct PreparedVocabulary;
struct KeyStandings;

// Owns what resolution remembers about the keys it looked up (internal to person_identity.cc); a
// PeopleIndex that holds one can be moved but not copied.
struct KeyStandingsHandle {
  KeyStandingsHandle();
  KeyStandingsHandle(KeyStandingsHandle&&) noexcept;
  KeyStandingsHandle& operator=(KeyStandingsHandle&&) noexcept;
  ~KeyStandingsHandle();
  std::unique_ptr<KeyStandings> standings;
};

// The people a note's names are resolved against. A person is named by its position in `persons`.
// Each key list holds a position at most once.
struct PeopleIndex {
  std::vector<PersonEntry> persons;
  // Keyed by the ASCII lower case of trimmed names (slugs, labels, aliases and their role-free forms).
  std::unordered_map<std::string, std::vector<size_t>> alias_map;
  // Keyed by the slugify of the same names.
  std::unordered_map<std::string, std::vector<size_t>> slug_map;

  // Set only by the build over a PreparedVocabulary, which must outlive the index: the
  // vocabulary's people and keys stay there, shared by every note, instead of being registered
  // again. `persons` and the maps then hold the note's own people and keys; vocabulary person j
  // stands at vocabulary_positions[j] (a note person it merged into, or persons.size() + j) with
  // vocabulary_mentions[j] mentions.
  const PreparedVocabulary* vocabulary = nullptr;
  std::vector<size_t> vocabulary_positions;
  std::vector<uint64_t> vocabulary_mentions;

  // The person each key looked up reaches. A key may list hundreds of thousands of people and a note
  // may look it up as often, so no key is scanned twice: while mentions are counted, the keys under
  // many people are kept current as each mention lands (the others are short enough to scan); once
  // counting is done, every key's answer is final. Filled by the lookups themselves.
  mutable KeyStandingsHandle key_standings;
};

// An entity entry with its canonical form and index keys computed once. The vocabulary of known
// people is the same for every note of a request, so the rebuild prepares it once and hands the
// prepared entries to every note's index.
struct PreparedEntity {
  std::optional<EntityRef> canonical;  // nothing: the entry registers nothing
  std::vector<std::string> alias_keys;
  std::vector<std::string> slug_keys;
};

PreparedEntity prepare_people_entity(const EntityRef& entity);
std::vector<PreparedEntity> prepare_people_entities(std::span<const EntityRef> entities);

// Registers the entities in order (an entry with the slug and, ASCII case-insensitively, the label
// of a registered person merges into it), then counts the observed names (handle prefixes
// stripped) as mentions of the person each resolves to. Counting is sequential: a name counted
// early can decide which person a later name reaches.
PeopleIndex build_people_index(std::span<const EntityRef> entities, std::span<const std::string> observed_names);

// The same index from prepared entries: the note's own entries, then the vocabulary's.
PeopleIndex build_people_index(std::span<const PreparedEntity> note_entities,
                               std::span<const PreparedEntity> vocabulary_entities,
                               std::span<const std::string> observed_names);

// The known people of a request registered once, for every note's index.
struct PreparedVocabulary {
  PeopleIndex index;  // the vocabulary alone, one mention each
};
PreparedVocabulary prepare_vocabulary(std::span<const EntityRef> people);

// Resolves exactly as the index over the note's entries followed by the vocabulary's entries, but
// registers only the note's own: the vocabulary's people are reached through `vocabulary`, which
// must outlive the index.
PeopleIndex build_people_index(std::span<const PreparedEntity> note_entities, const PreparedVocabulary& vocabulary,
                               std::span<const std::string> observed_names);

// The positions registered under the ASCII lower case of the name (not trimmed), each once; empty
// when there are none.
std::vector<size_t> lookup_alias_candidates(const PeopleIndex& index, std::string_view name);

// The person a name (trimmed, leading "@" removed) reaches: by its alias key, else by its slug;
// a key reaches a person only when that person has strictly more mentions than every other
// person under the key.
std::optional<EntityRef> resolve_person(const PeopleIndex& index, std::string_view name);

// resolve_person, or else a new person {slugify(name), name, no aliases} from the cleaned name;
// nothing only when the cleaned name or its slug is empty. No plausibility test and no role
// stripping: a speaker label that matches nobody becomes a person of its own.
std::optional<EntityRef> resolve_or_new_person(const PeopleIndex& index, std::string_view name);

// The person an entity entry of the note stands for: a registered person when its label, its slug
// or (when label and canonical slug disagree) its canonical slug reaches one, else its canonical
// form; nothing when it has none.
std::optional<EntityRef> resolve_vocabulary_entity(const PeopleIndex& index, const EntityRef& entity);

}  // namespace pellora::graph
