#include "core/graph/identity/person_identity.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

using KeyMap = std::unordered_map<std::string, std::vector<size_t>>;

// The alias keys of one given text: its ASCII lower case, and that of its role-free form.
void add_alias_keys(std::string_view raw, std::vector<std::string>& keys) {
  const std::string_view text = trim_whitespace(raw);
  if (text.empty()) return;
  keys.push_back(ascii_lower(text));
  const std::string stripped = strip_role_suffix(text);
  if (stripped != text) keys.push_back(ascii_lower(stripped));
}

// The slug keys of one given text: its slug, and the slug of its role-free form, when not empty.
void add_slug_keys(std::string_view raw, std::vector<std::string>& keys) {
  std::string slug = slugify(raw);
  if (!slug.empty()) keys.push_back(std::move(slug));
  const std::string_view text = trim_whitespace(raw);
  const std::string stripped = strip_role_suffix(text);
  if (stripped != text) {
    std::string stripped_slug = slugify(stripped);
    if (!stripped_slug.empty()) keys.push_back(std::move(stripped_slug));
  }
}

// What one build of an index keeps besides the index, so that no registration scans: a vocabulary
// may hold hundreds of thousands of people under one key, or merge as many entries into one person.
struct Registration {
  // The person of each canonical slug and ASCII lower-cased label: an entry with both merges into it.
  std::unordered_map<std::string, size_t> by_slug_and_label;
  // The entry that made each person, and the keys each person that another entry merged into is
  // listed under (a key named by its map entry, whose address is stable). A person new to the index
  // can only be the last of any list, so only merges need them.
  std::vector<const PreparedEntity*> first_entries;
  std::unordered_map<size_t, std::unordered_set<const std::string*>> merged_keys;
  // The ASCII lower case of the aliases of each person that another entry merged into.
  std::unordered_map<size_t, std::unordered_set<std::string>> merged_alias_keys;
};

std::string slug_and_label_key(std::string_view slug, std::string_view label) {
  std::string key = std::to_string(slug.size());
  key.push_back(':');
  key += slug;
  key += ascii_lower(label);
  return key;
}

void add_position(KeyMap& map, const std::string& key, size_t position,
                  std::unordered_set<const std::string*>* merged_keys) {
  auto& [held_key, list] = *map.try_emplace(key).first;
  if (merged_keys == nullptr ? list.empty() || list.back() != position : merged_keys->insert(&held_key).second) {
    list.push_back(position);
  }
}

// The keys a person that an entry merges into is listed under, gathered at its first merge.
std::unordered_set<const std::string*>& merged_keys_of(Registration& registration, const PeopleIndex& index,
                                                       size_t position) {
  auto [it, first] = registration.merged_keys.try_emplace(position);
  if (first) {
    const PreparedEntity& original = *registration.first_entries[position];
    for (const std::string& key : original.alias_keys) it->second.insert(&index.alias_map.find(key)->first);
    for (const std::string& key : original.slug_keys) it->second.insert(&index.slug_map.find(key)->first);
  }
  return it->second;
}

// Adds the aliases not yet held (ASCII case-insensitively) to a person another entry merged into.
void merge_aliases(Registration& registration, size_t position, std::vector<std::string>& held,
                   std::span<const std::string> aliases) {
  auto [it, first] = registration.merged_alias_keys.try_emplace(position);
  if (first) {
    for (const std::string& alias : held) it->second.insert(ascii_lower(alias));
  }
  for (const std::string& alias : aliases) {
    if (it->second.insert(ascii_lower(alias)).second) held.push_back(alias);
  }
}

// Keys listing at least this many people are kept current while mentions are counted instead of
// being scanned on every lookup.
constexpr size_t LONG_KEY_POSITIONS = 1024;

}  // namespace

// Who leads one key: the most mentions any of its people has, how many have them, and one of them.
// A person whose mentions rise is added again with its new count.
struct KeyStanding {
  uint64_t best_mentions = 0;
  size_t best = 0;
  size_t at_best = 0;

  void add(size_t position, uint64_t mentions) {
    if (mentions > best_mentions) {
      best_mentions = mentions;
      best = position;
      at_best = 1;
    } else if (mentions == best_mentions) {
      ++at_best;
    }
  }
  std::optional<size_t> winner() const { return at_best == 1 ? std::optional<size_t>(best) : std::nullopt; }
};

struct KeyStandings {
  bool counting_done = false;
  std::unordered_map<std::string, KeyStanding> alias_keys;
  std::unordered_map<std::string, KeyStanding> slug_keys;
  // The kept standings each person appears in (map nodes do not move), while mentions are counted.
  std::unordered_map<size_t, std::vector<KeyStanding*>> watchers;
};

KeyStandingsHandle::KeyStandingsHandle() : standings(std::make_unique<KeyStandings>()) {}
KeyStandingsHandle::KeyStandingsHandle(KeyStandingsHandle&&) noexcept = default;
KeyStandingsHandle& KeyStandingsHandle::operator=(KeyStandingsHandle&&) noexcept = default;
KeyStandingsHandle::~KeyStandingsHandle() = default;

namespace {

uint64_t mentions_of(const PeopleIndex& index, size_t position) {
  if (position < index.persons.size()) return index.persons[position].mentions;
  return index.vocabulary_mentions[position - index.persons.size()];
}

void add_mention(PeopleIndex& index, size_t position) {
  uint64_t& mentions = position < index.persons.size() ? index.persons[position].mentions
                                                       : index.vocabulary_mentions[position - index.persons.size()];
  ++mentions;
  KeyStandings& standings = *index.key_standings.standings;
  if (const auto it = standings.watchers.find(position); it != standings.watchers.end()) {
    for (KeyStanding* standing : it->second) standing->add(position, mentions);
  }
}

// Mentions are counted once the people are registered; after that, lookups only read.
void finish_counting(PeopleIndex& index) {
  KeyStandings& standings = *index.key_standings.standings;
  standings.counting_done = true;
  standings.watchers = {};
}

const EntityRef& person_at(const PeopleIndex& index, size_t position) {
  if (position < index.persons.size()) return index.persons[position].person;
  return index.vocabulary->index.persons[position - index.persons.size()].person;
}

// The unique most-mentioned candidate: strictly more mentions than every other one. A position
// offered twice is one candidate.
class MostMentioned {
 public:
  explicit MostMentioned(const PeopleIndex& index) : index_(index) {}
  void offer(size_t position) {
    const uint64_t mentions = mentions_of(index_, position);
    if (!best_ || mentions > mentions_of(index_, *best_)) {
      best_ = position;
      shared_ = false;
    } else if (mentions == mentions_of(index_, *best_) && position != *best_) {
      shared_ = true;
    }
  }
  std::optional<size_t> winner() const { return shared_ ? std::nullopt : best_; }

 private:
  const PeopleIndex& index_;
  std::optional<size_t> best_;
  bool shared_ = false;
};

std::span<const size_t> positions_under(const KeyMap& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return {};
  return it->second;
}

// Every position listed under the key: the note's own, then the vocabulary's as they stand in
// this index.
template <typename Visit>
void visit_positions(const PeopleIndex& index, KeyMap PeopleIndex::*map, const std::string& key, Visit visit) {
  for (size_t position : positions_under(index.*map, key)) visit(position);
  if (index.vocabulary == nullptr) return;
  for (size_t j : positions_under(index.vocabulary->index.*map, key)) visit(index.vocabulary_positions[j]);
}

size_t positions_listed(const PeopleIndex& index, KeyMap PeopleIndex::*map, const std::string& key) {
  size_t count = positions_under(index.*map, key).size();
  if (index.vocabulary != nullptr) count += positions_under(index.vocabulary->index.*map, key).size();
  return count;
}

std::optional<size_t> winner_under(const PeopleIndex& index, KeyMap PeopleIndex::*map, const std::string& key) {
  KeyStandings& standings = *index.key_standings.standings;
  auto& known = map == &PeopleIndex::alias_map ? standings.alias_keys : standings.slug_keys;
  if (const auto it = known.find(key); it != known.end()) return it->second.winner();
  if (!standings.counting_done && positions_listed(index, map, key) < LONG_KEY_POSITIONS) {
    MostMentioned most(index);
    visit_positions(index, map, key, [&](size_t position) { most.offer(position); });
    return most.winner();
  }
  // A position can be listed twice (a note person and the known person merged into it): once here.
  std::unordered_set<size_t> distinct;
  KeyStanding standing;
  visit_positions(index, map, key, [&](size_t position) {
    if (distinct.insert(position).second) standing.add(position, mentions_of(index, position));
  });
  KeyStanding& kept = known.emplace(key, standing).first->second;
  if (!standings.counting_done) {
    for (size_t position : distinct) standings.watchers[position].push_back(&kept);
  }
  return kept.winner();
}

// The person a cleaned name reaches: alias key first, slug key when that gives no unique person.
std::optional<size_t> find_person(const PeopleIndex& index, std::string_view cleaned) {
  if (auto by_alias = winner_under(index, &PeopleIndex::alias_map, ascii_lower(cleaned))) return by_alias;
  const std::string slug = slugify(cleaned);
  if (slug.empty()) return std::nullopt;
  return winner_under(index, &PeopleIndex::slug_map, slug);
}

// Trimmed, every leading "@" removed, trimmed again.
std::string_view clean_handle(std::string_view name) {
  std::string_view t = trim_whitespace(name);
  while (t.starts_with('@')) t.remove_prefix(1);
  return trim_whitespace(t);
}

void register_entity(PeopleIndex& index, Registration& registration, const PreparedEntity& entry) {
  if (!entry.canonical) return;
  const EntityRef& canonical = *entry.canonical;
  const auto [found, added] = registration.by_slug_and_label.try_emplace(
      slug_and_label_key(canonical.slug, canonical.label), index.persons.size());
  const size_t position = found->second;
  std::unordered_set<const std::string*>* merged_keys = nullptr;
  if (added) {
    index.persons.push_back(PersonEntry{canonical, 1});
    registration.first_entries.push_back(&entry);
  } else {
    merge_aliases(registration, position, index.persons[position].person.aliases, canonical.aliases);
    merged_keys = &merged_keys_of(registration, index, position);
  }
  for (const std::string& key : entry.alias_keys) add_position(index.alias_map, key, position, merged_keys);
  for (const std::string& key : entry.slug_keys) add_position(index.slug_map, key, position, merged_keys);
}

}  // namespace

PreparedEntity prepare_people_entity(const EntityRef& entity) {
  PreparedEntity prepared;
  prepared.canonical = canonical_entity_ref(entity);
  if (!prepared.canonical) return prepared;
  add_alias_keys(entity.slug, prepared.alias_keys);
  add_alias_keys(entity.label, prepared.alias_keys);
  for (const std::string& alias : entity.aliases) add_alias_keys(alias, prepared.alias_keys);
  add_slug_keys(entity.slug, prepared.slug_keys);
  add_slug_keys(entity.label, prepared.slug_keys);
  for (const std::string& alias : entity.aliases) add_slug_keys(alias, prepared.slug_keys);
  return prepared;
}

std::vector<PreparedEntity> prepare_people_entities(std::span<const EntityRef> entities) {
  std::vector<PreparedEntity> prepared;
  prepared.reserve(entities.size());
  for (const EntityRef& entity : entities) prepared.push_back(prepare_people_entity(entity));
  return prepared;
}

PeopleIndex build_people_index(std::span<const PreparedEntity> note_entities,
                               std::span<const PreparedEntity> vocabulary_entities,
                               std::span<const std::string> observed_names) {
  PeopleIndex index;
  Registration registration;
  // Sized once up front: the index is rebuilt for every note, and growing it step by step
  // (rehashing every map several times) cost more than filling it.
  size_t entries = 0, alias_keys = 0, slug_keys = 0;
  for (const auto& list : {note_entities, vocabulary_entities}) {
    for (const PreparedEntity& entry : list) {
      entries += 1;
      alias_keys += entry.alias_keys.size();
      slug_keys += entry.slug_keys.size();
    }
  }
  index.persons.reserve(entries);
  index.alias_map.reserve(alias_keys);
  index.slug_map.reserve(slug_keys);
  registration.by_slug_and_label.reserve(entries);
  for (const PreparedEntity& entry : note_entities) register_entity(index, registration, entry);
  for (const PreparedEntity& entry : vocabulary_entities) register_entity(index, registration, entry);
  for (const std::string& name : strip_handle_prefix(observed_names)) {
    if (const auto position = find_person(index, name)) add_mention(index, *position);
  }
  finish_counting(index);
  return index;
}

PreparedVocabulary prepare_vocabulary(std::span<const EntityRef> people) {
  const std::vector<PreparedEntity> prepared = prepare_people_entities(people);
  return PreparedVocabulary{build_people_index(prepared, std::span<const PreparedEntity>(), {})};
}

PeopleIndex build_people_index(std::span<const PreparedEntity> note_entities, const PreparedVocabulary& vocabulary,
                               std::span<const std::string> observed_names) {
  PeopleIndex index;
  Registration registration;
  for (const PreparedEntity& entry : note_entities) register_entity(index, registration, entry);

  // The vocabulary's people as if registered after the note's: one that has the slug and (ASCII
  // case-insensitively) the label of a note person merges into it, as its entries would have one
  // by one; the others keep their own place after the note's people. Merges among the vocabulary's
  // own entries were made once when it was prepared.
  const std::vector<PersonEntry>& shared = vocabulary.index.persons;
  const size_t own = index.persons.size();
  index.vocabulary = &vocabulary;
  index.vocabulary_positions.resize(shared.size());
  index.vocabulary_mentions.assign(shared.size(), 1);
  for (size_t j = 0; j < shared.size(); ++j) {
    const EntityRef& person = shared[j].person;
    index.vocabulary_positions[j] = own + j;
    if (registration.by_slug_and_label.empty()) continue;
    const auto it = registration.by_slug_and_label.find(slug_and_label_key(person.slug, person.label));
    if (it == registration.by_slug_and_label.end()) continue;
    merge_aliases(registration, it->second, index.persons[it->second].person.aliases, person.aliases);
    index.vocabulary_positions[j] = it->second;
  }
  for (const std::string& name : strip_handle_prefix(observed_names)) {
    if (const auto position = find_person(index, name)) add_mention(index, *position);
  }
  finish_counting(index);
  return index;
}

PeopleIndex build_people_index(std::span<const EntityRef> entities, std::span<const std::string> observed_names) {
  const std::vector<PreparedEntity> prepared = prepare_people_entities(entities);
  return build_people_index(prepared, std::span<const PreparedEntity>(), observed_names);
}

std::vector<size_t> lookup_alias_candidates(const PeopleIndex& index, std::string_view name) {
  std::vector<size_t> positions;
  visit_positions(index, &PeopleIndex::alias_map, ascii_lower(name), [&](size_t position) {
    if (std::find(positions.begin(), positions.end(), position) == positions.end()) positions.push_back(position);
  });
  return positions;
}

std::optional<EntityRef> resolve_person(const PeopleIndex& index, std::string_view name) {
  const std::string_view cleaned = clean_handle(name);
  if (cleaned.empty()) return std::nullopt;
  const std::optional<size_t> position = find_person(index, cleaned);
  if (!position) return std::nullopt;
  return person_at(index, *position);
}

std::optional<EntityRef> resolve_or_new_person(const PeopleIndex& index, std::string_view name) {
  if (auto found = resolve_person(index, name)) return found;
  const std::string_view cleaned = clean_handle(name);
  if (cleaned.empty()) return std::nullopt;
  std::string slug = slugify(cleaned);
  if (slug.empty()) return std::nullopt;
  return EntityRef{std::move(slug), std::string(cleaned), {}};
}

std::optional<EntityRef> resolve_vocabulary_entity(const PeopleIndex& index, const EntityRef& entity) {
  std::optional<EntityRef> canonical = canonical_entity_ref(entity);
  if (!canonical) return std::nullopt;
  if (slugify(entity.label) != canonical->slug) {
    std::optional<EntityRef> found = resolve_person(index, canonical->slug);
    if (found && found->slug == canonical->slug) return found;
    return canonical;
  }
  if (auto found = resolve_person(index, entity.label)) return found;
  if (auto found = resolve_person(index, entity.slug)) return found;
  return canonical;
}

}  // namespace pellora::graph
