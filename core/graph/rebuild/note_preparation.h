// The part of the index rebuild that depends on one note alone.
//
// Splitting a note, admitting its front matter (alias pre-scan, parse, repair and second parse),
// reading the speakers of its transcript, applying the speaker corrections and resolving the people
// it names take most of a rebuild's time, and none of it depends on the notes before it. So it runs
// here, possibly on another thread and ahead of the ordered steps, and leaves its results in a
// PreparedNote. Nothing here charges a budget, reads the deadline or touches the index: the rebuild
// replays every check and charge from the prepared results in note order, so a request fails with
// the same first error wherever its notes were prepared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/graph/index/graph_error.h"
#include "core/graph/identity/person_identity.h"
#include "core/graph/rebuild/policy_graph_source.h"
#include "core/graph/rebuild/note_records.h"
#include "core/graph/rebuild/speaker_corrections.h"
#include "core/markdown/frontmatter.h"

namespace pellora::graph {

// Note entities already prepared, by their fields. Notes link the same people again and again, so
// each distinct entry is prepared once per thread. Bounded by the notes' own size.
using PreparedEntityCache = std::unordered_map<std::string, PreparedEntity>;

// The people of one note, resolved against the note's own entities and the known people.
struct NotePeople {
  PeopleIndex index;
  std::vector<NotePerson> people;  // in the order the rebuild upserts them
  // Per person, the ASCII lower case of each of its aliases, in the same order: the rebuild looks
  // every alias up by this key, and most are repeats it already holds.
  std::vector<std::vector<std::string>> alias_keys;
};

struct PreparedNote {
  // Nothing: the note is skipped without a trace (too large, an alias, or unreadable twice).
  std::optional<markdown::Frontmatter> frontmatter;
  // The first name-like text over the field-length limit, checked before anything is charged.
  GraphStatus field_lengths;
  // The rest is filled only for an admitted note whose field lengths pass.
  std::string meeting_date;
  std::optional<int64_t> duration;
  TranscriptSpeakers speakers;
  EffectiveSpeakerMap speaker_map;
  std::vector<std::string> attendees;  // normalized
  std::vector<std::string> observed;   // observed_entity_names
  std::vector<std::string> topics;     // note_topics
  // Filled when the known people were prepared ahead (see prepare_note); otherwise the rebuild
  // resolves them itself with resolve_note_people once the vocabulary is charged.
  std::optional<NotePeople> people;
};

// Everything about `source`, whose text is `content`, that depends on the note alone. `vocabulary` is the request's known
// people, prepared; when null the note's people are left unresolved. `cache` belongs to the
// calling thread. `local_offset` is the local zone's offset for the front matter's repair retry
// (current_local_offset_text, read once per request). The result holds no view into the source
// or its text.
PreparedNote prepare_note(const PolicyGraphSource& source, std::string_view content,
                          const PreparedVocabulary* vocabulary, PreparedEntityCache& cache,
                          const std::string& local_offset);

// The note's people index over its entities and the known people, and the people it names with
// their roles, in the order the rebuild upserts them.
NotePeople resolve_note_people(const PreparedNote& note, const PreparedVocabulary& vocabulary,
                               PreparedEntityCache& cache);

// True when charging every known person (its alias count plus 2 items, its slug, label and
// aliases as entity strings) stays within the item, field and entity-string budgets by itself. A
// vocabulary that does not fails the first note that reaches its people, so preparing it ahead
// would only cost time and memory.
bool vocabulary_fits_budgets(std::span<const markdown::EntityRef> people);

}  // namespace pellora::graph
