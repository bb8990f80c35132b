#include "core/graph/rebuild/note_preparation.h"

#include <unordered_set>
#include <utility>

#include "core/graph/index/budget.h"
#include "core/graph/rebuild/frontmatter_admission.h"
#include "core/graph/index/graph_dates.h"
#include "core/graph/rebuild/note_commitments.h"
#include "core/graph/index/text_keys.h"
#include "core/markdown/note.h"

namespace pellora::graph {
namespace {

using markdown::EntityRef;
using markdown::Frontmatter;

bool is_open_or_stale(std::string_view status) { return status == "open" || status == "stale"; }

// The field-length limit on every name-like text of the front matter.
GraphStatus check_note_field_lengths(const Frontmatter& note) {
  for (const std::string& name : note.attendees) PELLORA_RETURN_IF_ERROR(check_entity_field_len(name.size()));
  for (const std::string& name : note.people) PELLORA_RETURN_IF_ERROR(check_entity_field_len(name.size()));
  for (const markdown::ActionItem& item : note.action_items) {
    PELLORA_RETURN_IF_ERROR(check_entity_field_len(item.assignee.size()));
  }
  for (const markdown::Intent& intent : note.intents) {
    if (intent.who) PELLORA_RETURN_IF_ERROR(check_entity_field_len(intent.who->size()));
  }
  for (const markdown::SpeakerAttribution& entry : note.speaker_map) {
    PELLORA_RETURN_IF_ERROR(check_entity_field_len(entry.speaker_label.size()));
    PELLORA_RETURN_IF_ERROR(check_entity_field_len(entry.name.size()));
  }
  for (const EntityRef& entity : note.entities.people) {
    PELLORA_RETURN_IF_ERROR(check_entity_field_len(entity.slug.size()));
    PELLORA_RETURN_IF_ERROR(check_entity_field_len(entity.label.size()));
    for (const std::string& alias : entity.aliases) PELLORA_RETURN_IF_ERROR(check_entity_field_len(alias.size()));
  }
  return {};
}

void add_resolved(NotePersonList& people, const std::optional<EntityRef>& person, std::string_view role) {
  if (person) add_note_person(people, *person, role);
}

// The entry's fields, each behind its length, so that distinct entries never share a key.
std::string entity_cache_key(const EntityRef& entity) {
  std::string key;
  auto add = [&key](std::string_view text) {
    key += std::to_string(text.size());
    key.push_back(':');
    key += text;
  };
  add(entity.slug);
  add(entity.label);
  for (const std::string& alias : entity.aliases) add(alias);
  return key;
}

// Prepared before it enters the cache: an allocation that fails part of the way leaves no half entry
// for a later note of the same thread.
const PreparedEntity& prepared_entity(PreparedEntityCache& cache, const EntityRef& entity) {
  std::string key = entity_cache_key(entity);
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  return cache.emplace(std::move(key), prepare_people_entity(entity)).first->second;
}

// The items and entity-string bytes one note charges, counted apart from every other note.
class NoteCharges {
 public:
  void items(uint64_t count) { items_ += count; }  // counts of the note's own lists: no wrap
  void text(size_t length) {
    bytes_ += length;
    if (length > MAX_ENTITY_FIELD_BYTES) over_field_ = true;
  }
  void entities(std::span<const EntityRef> entities) {
    for (const EntityRef& entity : entities) {
      items(entity.aliases.size() + 2);
      text(entity.slug.size());
      text(entity.label.size());
      for (const std::string& alias : entity.aliases) text(alias.size());
    }
  }
  // A charge fails once a running total exceeds its budget, and the totals only grow: charges
  // that exceed a budget by themselves fail, whatever the notes before them charged.
  bool exceed_budgets() const {
    return over_field_ || items_ > MAX_PROJECTION_ITEMS || bytes_ > MAX_ENTITY_STRING_BYTES;
  }

 private:
  uint64_t items_ = 0;
  uint64_t bytes_ = 0;
  bool over_field_ = false;
};

// True when the rebuild's charges of this note up to the known people (its speakers, its lists,
// decisions, observed names, speaker labels and entities; see Rebuild::add_source) fail by
// themselves. The known people are charged there too but left out here: the count stays a floor.
bool charges_before_people_exceed_budgets(const PreparedNote& prepared) {
  const Frontmatter& note = *prepared.frontmatter;
  NoteCharges charges;
  for (const std::string& speaker : prepared.speakers.names) {
    charges.items(1);
    charges.text(speaker.size());
  }
  for (const size_t count : {prepared.speakers.names.size(), note.attendees.size(), note.people.size(),
                             note.entities.people.size(), note.intents.size(), note.action_items.size(),
                             note.decisions.size(), note.tags.size(), prepared.speaker_map.size()}) {
    charges.items(count);
  }
  for (const markdown::Decision& decision : note.decisions) {
    charges.text(decision.text.size());
    if (decision.topic) charges.text(decision.topic->size());
    if (decision.authority && decision.authority->size() > MAX_ENTITY_FIELD_BYTES) return true;
  }
  for (const std::string& name : prepared.observed) charges.text(name.size());
  for (const markdown::SpeakerAttribution& entry : prepared.speaker_map) charges.text(entry.speaker_label.size());
  charges.entities(note.entities.people);
  return charges.exceed_budgets();
}

}  // namespace

PreparedNote prepare_note(const PolicyGraphSource& source, std::string_view content,
                          const PreparedVocabulary* vocabulary, PreparedEntityCache& cache,
                          const std::string& local_offset) {
  PreparedNote prepared;
  const auto [frontmatter_text, body] = markdown::split_frontmatter(content);
  prepared.frontmatter = admit_note_frontmatter(frontmatter_text, [&local_offset] { return local_offset; });
  if (!prepared.frontmatter) return prepared;
  const Frontmatter& note = *prepared.frontmatter;
  prepared.field_lengths = check_note_field_lengths(note);
  if (!prepared.field_lengths.ok()) return prepared;

  prepared.meeting_date = format_meeting_date(note.date);
  prepared.duration = parse_duration_secs(note.duration);
  prepared.speakers = scan_transcript_speakers(body);
  // The rebuild charges the speakers first and fails there: nothing else of the note is read.
  if (prepared.speakers.over_budget) return prepared;
  prepared.speaker_map = apply_speaker_corrections(note.speaker_map, source.corrections, prepared.speakers.names);
  prepared.attendees = note.normalized_attendees();
  prepared.observed = observed_entity_names(note, prepared.attendees, prepared.speakers.names, prepared.speaker_map);
  prepared.topics = note_topics(note);
  // Resolving the people is the dearest part, and the rebuild charges everything above before it
  // needs them: a note that exceeds a budget by those charges alone is refused before its people.
  if (vocabulary != nullptr && !charges_before_people_exceed_budgets(prepared)) {
    prepared.people = resolve_note_people(prepared, *vocabulary, cache);
  }
  return prepared;
}

NotePeople resolve_note_people(const PreparedNote& prepared, const PreparedVocabulary& vocabulary,
                               PreparedEntityCache& cache) {
  const Frontmatter& note = *prepared.frontmatter;
  const EffectiveSpeakerMap& speaker_map = prepared.speaker_map;
  std::vector<PreparedEntity> note_entities;
  note_entities.reserve(note.entities.people.size());
  for (const EntityRef& entity : note.entities.people) note_entities.push_back(prepared_entity(cache, entity));
  NotePeople result{build_people_index(note_entities, vocabulary, prepared.observed), {}, {}};
  const PeopleIndex& people = result.index;
  NotePersonList note_people;

  for (const std::string& name : prepared.attendees) {
    add_resolved(note_people, resolve_or_new_person(people, name), ROLE_ATTENDEE);
  }
  for (const std::string& name : note.people) add_resolved(note_people, resolve_or_new_person(people, name), ROLE_MENTIONED);
  for (const EntityRef& entity : note.entities.people) {
    add_resolved(note_people, resolve_vocabulary_entity(people, entity), ROLE_MENTIONED);
  }
  const std::unordered_set<std::string> confident_slugs = confident_speaker_label_slugs(speaker_map);
  for (const std::string& speaker : prepared.speakers.names) {
    if (confident_slugs.count(slugify(speaker)) != 0) continue;
    add_resolved(note_people, resolve_or_new_person(people, speaker), ROLE_SPEAKER);
  }
  for (const markdown::SpeakerAttribution& entry : speaker_map) {
    if (entry.confidence != markdown::Confidence::High) continue;
    add_resolved(note_people, resolve_or_new_person(people, entry.name), ROLE_SPEAKER);
  }
  for (const markdown::ActionItem& item : note.action_items) {
    if (!is_open_or_stale(item.status)) continue;
    add_resolved(note_people, resolve_or_new_person(people, map_speaker_label(speaker_map, item.assignee)),
                 ROLE_MENTIONED);
  }
  for (const markdown::Intent& intent : note.intents) {
    if (intent.kind != markdown::IntentKind::ActionItem && intent.kind != markdown::IntentKind::Commitment) continue;
    if (!is_open_or_stale(intent.status) || !intent.who) continue;
    add_resolved(note_people, resolve_or_new_person(people, map_speaker_label(speaker_map, *intent.who)),
                 ROLE_MENTIONED);
  }
  result.people = std::move(note_people.list);
  result.alias_keys.reserve(result.people.size());
  for (const NotePerson& person : result.people) {
    std::vector<std::string>& keys = result.alias_keys.emplace_back();
    keys.reserve(person.aliases.size());
    for (const std::string& alias : person.aliases) keys.push_back(ascii_lower(alias));
  }
  return result;
}

bool vocabulary_fits_budgets(std::span<const EntityRef> people) {
  uint64_t items = 0;
  uint64_t bytes = 0;
  auto text = [&](const std::string& value) {
    bytes += value.size();  // each text is at most the 16 MiB vocabulary frame: no wrap
    return value.size() <= MAX_ENTITY_FIELD_BYTES;
  };
  for (const EntityRef& entity : people) {
    items += entity.aliases.size() + 2;
    if (!text(entity.slug) || !text(entity.label)) return false;
    for (const std::string& alias : entity.aliases) {
      if (!text(alias)) return false;
    }
    if (items > MAX_PROJECTION_ITEMS || bytes > MAX_ENTITY_STRING_BYTES) return false;
  }
  return true;
}

}  // namespace pellora::graph
