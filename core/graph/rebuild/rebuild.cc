#include "core/graph/rebuild/rebuild.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/graph/rebuild/ahead_pool.h"
#include "base/byte_cursor.h"
#include "base/fault_injection.h"
#include "base/hex.h"
#include "base/result.h"
#include "base/sha256.h"
#include "core/graph/identity/entity_cluster.h"
#include "core/graph/rebuild/frontmatter_admission.h"
#include "core/graph/rebuild/note_commitments.h"
#include "core/graph/rebuild/note_preparation.h"
#include "core/graph/identity/person_identity.h"
#include "core/graph/rebuild/rebuild_statements.h"
#include "core/graph/rebuild/held_memory.h"
#include "core/graph/rebuild/rebuild_writer.h"
#include "core/graph/rebuild/speaker_corrections.h"
#include "core/graph/rebuild/structured_log.h"
#include "core/graph/index/text_keys.h"
#include "json/writer.h"
#include "core/markdown/note.h"

namespace pellora::graph {
namespace {

using markdown::EntityRef;
using markdown::Frontmatter;

// One alias of a person with its string lower-cased form and its length as a JSON string, computed
// once when the alias is added.
struct HeldAlias {
  std::string text;
  std::string lowered;
  size_t json_bytes = 0;
};

static_assert(GRAPH_CONNECTION_LIMITS[0].category == SQLITE_LIMIT_LENGTH);
constexpr uint64_t SQLITE_LENGTH_LIMIT = GRAPH_CONNECTION_LIMITS[0].value;

// Bytes of a variable-length integer in SQLite's record format.
size_t record_varint_bytes(uint64_t value) {
  size_t bytes = 1;
  while (value > 0x7f && bytes < 9) {
    value >>= 7;
    ++bytes;
  }
  return bytes;
}

// Bytes SQLite's record of a people row takes (the row id is not in it), as it checks the record
// against its length limit when the row is written.
uint64_t person_record_bytes(std::initializer_list<size_t> texts, int64_t meeting_count) {
  uint64_t header = 1;  // the row id column, stored as NULL
  uint64_t body = 0;
  for (const size_t text : texts) {
    header += record_varint_bytes(2 * uint64_t{text} + 13);
    body += text;
  }
  header += 1;  // the count's type; 0 and 1 take no bytes of their own
  const int64_t count = meeting_count;
  body += count <= 1                 ? 0
          : count <= 0x7f            ? 1
          : count <= 0x7fff          ? 2
          : count <= 0x7fffff        ? 3
          : count <= 0x7fffffff      ? 4
          : count <= 0x7fffffffffff  ? 6
                                     : 8;
  // The header counts its own length, which may take one byte more once counted.
  const size_t own = record_varint_bytes(header);
  header += own;
  if (own < record_varint_bytes(header)) ++header;
  return header + body;
}

// The display name, every other name and the meeting totals of one person over the whole rebuild,
// written as the person's row once, after the last note. A person may hold hundreds of thousands of
// aliases and be named by thousands of notes, so the aliases are found by key, and sorted only when
// one was added.
//
// The totals follow the rule one upsert per note would: only attending or speaking moves the dates
// and the count, and the first such meeting replaces the dates a mere mention left, so a person only
// ever mentioned keeps the first mentioning meeting's date for both.
struct PersonAggregate {
  std::string name;
  std::vector<HeldAlias> aliases;  // sorted by `lowered`, stably
  std::unordered_set<std::string> alias_keys;  // ASCII lower case of every alias held
  uint64_t aliases_json_bytes = 2;  // of the aliases as the row's JSON array
  std::string first_seen;
  std::string last_seen;
  int64_t meeting_count = 0;
  int64_t id = 0;  // the row id: people get theirs in the order first named
};

GraphStatus charge_entity_refs(std::span<const EntityRef> entities, const CorpusBudget& budget,
                               ProjectionCounters& counters) {
  for (const EntityRef& entity : entities) {
    PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, entity.aliases.size() + 2, budget.deadline));
    PELLORA_RETURN_IF_ERROR(charge_entity_string(counters, entity.slug.size(), budget.deadline));
    PELLORA_RETURN_IF_ERROR(charge_entity_string(counters, entity.label.size(), budget.deadline));
    for (const std::string& alias : entity.aliases) {
      PELLORA_RETURN_IF_ERROR(charge_entity_string(counters, alias.size(), budget.deadline));
    }
  }
  return {};
}

// Everything one rebuild keeps between notes.
class Rebuild {
 public:
  Rebuild(GraphIndex& index, const RebuildVocabulary& vocabulary, const CorpusBudget& budget,
          ProjectionCounters& counters, RebuildStatements& statements, markdown::LocalDateTime now)
      : index_(index),
        vocabulary_(vocabulary),
        budget_(budget),
        counters_(counters),
        statements_(statements),
        now_(now) {}

  // The ordered half of one note: every check and charge in note order, each row queued in `rows`
  // where the note writes it. On failure `rows` holds the rows before the failing check.
  GraphStatus add_source(const PolicyGraphSource& source, NoteRows& rows);
  // Every person's row, once, with the totals of every note; after the last note's rows.
  GraphStatus write_people();
  GraphResult<RebuildStats> finish(bool include_alias_stats, MonotonicInstant start);

 private:
  GraphStatus upsert_note_person(const NotePerson& person, std::span<const std::string> alias_keys,
                                 int64_t meeting_id, std::string_view meeting_date, std::vector<RowWrite>& rows);

  GraphIndex& index_;
  const RebuildVocabulary& vocabulary_;
  // Used only when the known people were not prepared ahead of the notes: registered once, by the
  // first note that gets as far as its people (so only after the vocabulary has been charged).
  std::optional<PreparedVocabulary> lazy_vocabulary_;
  PreparedEntityCache entity_cache_;
  const CorpusBudget& budget_;
  ProjectionCounters& counters_;
  RebuildStatements& statements_;
  const markdown::LocalDateTime now_;

  std::vector<IndexedSource> indexed_;
  std::unordered_map<std::string, PersonAggregate> people_by_slug_;
  // In row id order.
  std::vector<std::pair<const std::string, PersonAggregate>*> people_in_order_;
  // Meeting row ids by path: a path seen again names the row already there, as "INSERT OR IGNORE" does.
  std::unordered_map<std::string_view, int64_t> meeting_ids_;
  TopicIds topic_ids_;
  // A person has a row exactly when the rebuild has upserted it.
  const PersonRowIds person_ids_ = [this](const std::string& slug) -> std::optional<int64_t> {
    const auto found = people_by_slug_.find(slug);
    if (found == people_by_slug_.end()) return std::nullopt;
    return found->second.id;
  };
  uint64_t meetings_ = 0;
  uint64_t commitments_ = 0;
};

GraphStatus Rebuild::add_source(const PolicyGraphSource& source, NoteRows& rows) {
  if (deadline_passed(budget_.deadline)) return corpus_budget_exhausted();
  PreparedNote& prepared = rows.note;
  if (!prepared.frontmatter) return {};
  const Frontmatter& note = *prepared.frontmatter;
  PELLORA_RETURN_IF_ERROR(prepared.field_lengths);

  indexed_.push_back(IndexedSource{source.identifier, source.content_sha256});
  const std::string_view content_type = markdown::enum_text(note.type);
  const std::string& meeting_date = prepared.meeting_date;
  PELLORA_RETURN_IF_ERROR(charge_transcript_speakers(prepared.speakers, budget_, counters_));
  const std::vector<std::string>& speakers = prepared.speakers.names;
  const EffectiveSpeakerMap& speaker_map = prepared.speaker_map;

  uint64_t listed = 0;
  for (const size_t count :
       {speakers.size(), note.attendees.size(), note.people.size(), note.entities.people.size(), note.intents.size(),
        note.action_items.size(), note.decisions.size(), note.tags.size(), speaker_map.size()}) {
    listed += count;  // each list is bounded by the note's size, so the sum cannot wrap
  }
  PELLORA_RETURN_IF_ERROR(charge_projection_items(counters_, listed, budget_.deadline));

  // Meeting.
  const int64_t next_meeting_id = static_cast<int64_t>(meeting_ids_.size()) + 1;
  const int64_t meeting_id = meeting_ids_.try_emplace(source.identifier, next_meeting_id).first->second;
  rows.writes.push_back(MeetingWrite{source.identifier, note.title, meeting_date, prepared.duration, content_type,
                                   meeting_id});
  ++meetings_;

  // Decisions.
  for (const markdown::Decision& decision : note.decisions) {
    PELLORA_RETURN_IF_ERROR(check_entity_field_len(decision.text.size()));
    if (decision.topic) PELLORA_RETURN_IF_ERROR(check_entity_field_len(decision.topic->size()));
    if (decision.authority) PELLORA_RETURN_IF_ERROR(check_entity_field_len(decision.authority->size()));
    PELLORA_RETURN_IF_ERROR(charge_entity_string(counters_, decision.text.size(), budget_.deadline));
    if (decision.topic) PELLORA_RETURN_IF_ERROR(charge_entity_string(counters_, decision.topic->size(), budget_.deadline));
    rows.writes.push_back(DecisionWrite{meeting_id, decision.text, optional_view(decision.topic),
                                      optional_view(decision.authority)});
  }

  // People.
  for (const std::string& name : prepared.observed) {
    PELLORA_RETURN_IF_ERROR(charge_entity_string(counters_, name.size(), budget_.deadline));
  }
  for (const markdown::SpeakerAttribution& entry : speaker_map) {
    PELLORA_RETURN_IF_ERROR(charge_entity_string(counters_, entry.speaker_label.size(), budget_.deadline));
  }
  PELLORA_RETURN_IF_ERROR(charge_entity_refs(note.entities.people, budget_, counters_));
  PELLORA_RETURN_IF_ERROR(charge_entity_refs(vocabulary_.people, budget_, counters_));

  if (!prepared.people) {
    // Not resolved ahead: the known people are prepared once, only now that they have been charged.
    if (!lazy_vocabulary_) lazy_vocabulary_.emplace(prepare_vocabulary(vocabulary_.people));
    prepared.people = resolve_note_people(prepared, *lazy_vocabulary_, entity_cache_);
  }
  const PeopleIndex& people = prepared.people->index;
  const std::vector<NotePerson>& note_people = prepared.people->people;
  PELLORA_RETURN_IF_ERROR(charge_projection_items(counters_, note_people.size(), budget_.deadline));
  for (size_t i = 0; i < note_people.size(); ++i) {
    if (deadline_passed(budget_.deadline)) return corpus_budget_exhausted();
    PELLORA_RETURN_IF_ERROR(
        upsert_note_person(note_people[i], prepared.people->alias_keys[i], meeting_id, meeting_date, rows.writes));
  }

  // Commitments and topics.
  rows.commitments = collect_note_commitments(note, speaker_map, people, person_ids_, now_);
  GraphResult<uint64_t> queued =
      queue_note_commitments(rows.commitments, meeting_id, meeting_date, rows.writes, budget_, counters_);
  if (!queued.ok()) return std::move(queued).take_error();
  commitments_ += *queued;
  return queue_note_topics(prepared.topics, meeting_id, topic_ids_, rows.writes, budget_, counters_);
}

GraphStatus Rebuild::upsert_note_person(const NotePerson& person, std::span<const std::string> alias_keys,
                                        int64_t meeting_id, std::string_view meeting_date,
                                        std::vector<RowWrite>& rows) {
  auto [it, inserted] = people_by_slug_.try_emplace(person.slug);
  PersonAggregate& aggregate = it->second;
  const int64_t attends = person.role == ROLE_ATTENDEE || person.role == ROLE_SPEAKER ? 1 : 0;
  if (inserted) {
    aggregate.name = person.name;
    aggregate.id = static_cast<int64_t>(people_by_slug_.size());
    aggregate.first_seen = meeting_date;
    aggregate.last_seen = meeting_date;
    people_in_order_.push_back(&*it);
  } else if (attends == 1) {
    if (aggregate.meeting_count == 0) {
      aggregate.first_seen = meeting_date;
      aggregate.last_seen = meeting_date;
    } else if (meeting_date > aggregate.last_seen) {
      aggregate.last_seen = meeting_date;
    } else if (meeting_date < aggregate.first_seen) {
      aggregate.first_seen = meeting_date;
    }
  }
  aggregate.meeting_count += attends;

  // choose_display_name keeps the stored name when both are the same text; most repeats are, and
  // then the stored name is the display name and is not copied.
  const bool same_name = aggregate.name == person.name;
  std::string chosen = same_name ? std::string() : choose_display_name(person.slug, aggregate.name, person.name);
  const std::string& display = same_name ? aggregate.name : chosen;
  const size_t held = aggregate.aliases.size();
  auto consider = [&](std::string_view candidate, const std::string& key) {
    if (equals_ascii_ignore_case(candidate, display) || !aggregate.alias_keys.insert(key).second) return;
    HeldAlias& alias = aggregate.aliases.emplace_back(HeldAlias{std::string(candidate), lower_case_text(candidate)});
    alias.json_bytes = aliases_json(std::span(&alias.text, 1)).size() - 2;
    aggregate.aliases_json_bytes += alias.json_bytes + (aggregate.aliases.size() > 1 ? 1 : 0);
  };
  for (size_t i = 0; i < person.aliases.size(); ++i) consider(person.aliases[i], alias_keys[i]);
  // The names' keys are needed only when they differ from the display name, which is rare.
  if (!equals_ascii_ignore_case(aggregate.name, display)) consider(aggregate.name, ascii_lower(aggregate.name));
  if (!equals_ascii_ignore_case(person.name, display)) consider(person.name, ascii_lower(person.name));
  if (!same_name) aggregate.name = std::move(chosen);
  if (aggregate.aliases.size() != held) {
    // The held aliases are sorted already: sorting the new ones and merging them in keeps the order a
    // stable sort of the whole list gives.
    auto by_lowered = [](const HeldAlias& a, const HeldAlias& b) { return a.lowered < b.lowered; };
    const auto added = aggregate.aliases.begin() + static_cast<std::ptrdiff_t>(held);
    std::stable_sort(added, aggregate.aliases.end(), by_lowered);
    std::inplace_merge(aggregate.aliases.begin(), added, aggregate.aliases.end(), by_lowered);
  }
  // Written one row per note, the person's row would fail at this note once it outgrew SQLite's
  // length limit; written once at the end, it fails here all the same, before anything after it.
  const uint64_t record = person_record_bytes(
      {person.slug.size(), aggregate.name.size(), aggregate.aliases_json_bytes, aggregate.first_seen.size(),
       aggregate.last_seen.size()},
      aggregate.meeting_count);
  if (record > SQLITE_LENGTH_LIMIT) {
    return GraphError::sqlite(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  rows.push_back(PersonMeetingWrite{aggregate.id, meeting_id, person.role});
  return {};
}

GraphStatus Rebuild::write_people() {
  for (const auto* entry : people_in_order_) {
    const PersonAggregate& aggregate = entry->second;
    std::vector<std::string> texts;
    texts.reserve(aggregate.aliases.size());
    for (const HeldAlias& alias : aggregate.aliases) texts.push_back(alias.text);
    const std::string json = aliases_json(texts);
    PELLORA_RETURN_IF_ERROR(write_person(statements_, PersonRowWrite{aggregate.id, entry->first, aggregate.name, json,
                                                                aggregate.first_seen, aggregate.last_seen,
                                                                aggregate.meeting_count}));
  }
  return {};
}

GraphResult<RebuildStats> Rebuild::finish(bool include_alias_stats, MonotonicInstant start) {
  RebuildStats stats;
  if (include_alias_stats) {
    GraphResult<std::vector<AliasSuggestion>> suggestions = suggest_aliases(index_, budget_, counters_);
    if (!suggestions.ok()) return std::move(suggestions).take_error();
    stats.alias_suggestions = std::move(*suggestions);
    GraphResult<std::vector<AliasCluster>> clusters = cluster_aliases(index_, budget_, counters_);
    if (!clusters.ok()) return std::move(clusters).take_error();
    stats.alias_clusters = std::move(*clusters);
  }

  std::sort(indexed_.begin(), indexed_.end(),
            [](const IndexedSource& a, const IndexedSource& b) { return indexed_path_less(a.path, b.path); });
  const std::string digest = corpus_revision_digest(indexed_);
  const std::pair<std::string_view, std::string_view> metadata[] = {
      {"corpus_root", GRAPH_CORPUS_ROOT},
      {"corpus_revision_sha256_v1", digest},
      {"correction_revision_sha256_v1", vocabulary_.correction_revision},
  };
  for (const auto& [key, value] : metadata) {
    PELLORA_RETURN_IF_ERROR(statements_.insert_metadata.bind_all(key, value));
    PELLORA_RETURN_IF_ERROR(statements_.insert_metadata.run());
  }
  PELLORA_RETURN_IF_ERROR(index_.execute_batch("COMMIT"));

  const auto elapsed = monotonic_now() - start;
  const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  stats.rebuild_ms = elapsed_ms > 0 ? static_cast<uint64_t>(elapsed_ms) : 0;
  stats.people_count = people_by_slug_.size();
  stats.meeting_count = meetings_;
  stats.commitment_count = commitments_;
  stats.topic_count = topic_ids_.size();

  const LogField fields[] = {
      {"people", stats.people_count},          {"meetings", stats.meeting_count},
      {"commitments", stats.commitment_count}, {"topics", stats.topic_count},
      {"aliases", stats.alias_suggestions.size()}, {"elapsed_ms", stats.rebuild_ms},
  };
  emit_log_event(LogEvent{LogLevel::kInfo, "pellora_core::graph", "Index rebuilt", fields});
  return stats;
}

// The rows a prepared note may add, at most: its meeting, decisions, people, commitments and topics.
size_t most_rows_of(const PreparedNote& prepared) {
  if (!prepared.frontmatter) return 0;
  const Frontmatter& note = *prepared.frontmatter;
  const size_t people = prepared.people ? prepared.people->people.size() : 0;
  return 1 + note.decisions.size() + people + note.action_items.size() + note.intents.size() + prepared.topics.size();
}

// What the notes prepared ahead of the ordered steps may hold: a run of notes per worker (each
// worker wakes once per half of it), and REBUILD_AHEAD_MEMORY bytes of prepared results, measured
// as they are allocated (a short front matter may list tens of thousands of people). Without
// helpers nothing runs ahead and nothing is measured.
AheadLimits rebuild_ahead_limits(unsigned workers) {
  if (workers == 0) return AheadLimits{0, UINT64_MAX};
  return AheadLimits{REBUILD_AHEAD_NOTES_PER_HELPER * size_t{workers}, REBUILD_AHEAD_MEMORY};
}

// The components of a "/"-separated path; empty pieces (the leading root) are not components.
class PathComponents {
 public:
  explicit PathComponents(std::string_view path) : rest_(path) {}
  bool next(std::string_view& component) {
    while (!rest_.empty()) {
      const size_t slash = rest_.find('/');
      component = rest_.substr(0, slash);
      rest_ = slash == std::string_view::npos ? std::string_view() : rest_.substr(slash + 1);
      if (!component.empty()) return true;
    }
    return false;
  }

 private:
  std::string_view rest_;
};

}  // namespace

GraphResult<RebuildStats> rebuild_graph_index(GraphIndex& index, std::vector<PolicyGraphSource> sources,
                                              const RebuildVocabulary& vocabulary, const CorpusBudget& budget,
                                              ProjectionCounters& counters, bool include_alias_stats,
                                              unsigned prepare_workers) {
  ListedSources listed(std::move(sources));
  return rebuild_graph_index(index, listed, vocabulary, budget, counters, include_alias_stats, prepare_workers);
}

GraphResult<RebuildStats> rebuild_graph_index(GraphIndex& index, SourceFeed& sources,
                                              const RebuildVocabulary& vocabulary, const CorpusBudget& budget,
                                              ProjectionCounters& counters, bool include_alias_stats,
                                              unsigned prepare_workers) {
  const MonotonicInstant start = monotonic_now();
  const markdown::LocalDateTime now = local_now();
  const std::string local_offset = current_local_offset_text();
  PELLORA_RETURN_IF_ERROR(index.execute_batch("BEGIN IMMEDIATE"));
  PELLORA_RETURN_IF_ERROR(index.execute_batch(CLEAR_GRAPH_INDEX_SQL));
  PELLORA_RETURN_IF_ERROR(index.execute_batch(GRAPH_INDEXES_DROP_SQL));
  GraphResult<RebuildStatements> statements = RebuildStatements::prepare(index);
  if (!statements.ok()) return std::move(statements).take_error();

  Rebuild rebuild(index, vocabulary, budget, counters, *statements, now);
  // The known people are the same for every note, so every note's people can be resolved ahead,
  // unless charging them would fail the first note anyway.
  std::optional<PreparedVocabulary> known_people;
  if (vocabulary_fits_budgets(vocabulary.people)) known_people.emplace(prepare_vocabulary(vocabulary.people));
  const PreparedVocabulary* shared = known_people ? &*known_people : nullptr;

  // The rows are written without the deadline check of SQLite's progress callback, whichever thread
  // writes them: each statement is short, and the ordered steps check the deadline before every
  // note and every person. So the clock is read at the same points in every mode.
  index.pause_progress_deadline();
  // The writer's two threads count against the threads the caller allows, and pay off only beside
  // enough helpers: with fewer, the rows are written by the ordered steps' own thread.
  const bool writer_threads = prepare_workers >= REBUILD_WRITER_FROM_HELPERS;
  const unsigned helpers = writer_threads ? prepare_workers - 2 : prepare_workers;
  RebuildWriter writer(*statements, writer_threads);
  std::vector<std::unique_ptr<NoteRows>> prepared(sources.size());
  std::vector<PreparedEntityCache> caches(size_t{helpers} + 1);
  // Declared last but one, so that on any return it stops and joins before what its tasks touch goes.
  // A note the feed does not admit leaves no rows.
  AheadPool pool(helpers, rebuild_ahead_limits(helpers), [&](size_t i, unsigned slot) {
    if (!sources.admit(i)) return;
    auto rows = std::make_unique<NoteRows>();
    rows->note = prepare_note(sources.note(i), sources.content(i), shared, caches[slot], local_offset);
    rows->writes.reserve(most_rows_of(rows->note));
    prepared[i] = std::move(rows);
  });
  for (size_t i = 0; i < sources.size(); ++i) pool.publish();

  GraphStatus ordered;
  for (size_t i = 0; i < sources.size() && ordered.ok() && !writer.failed(); ++i) {
    pool.wait(i);
    std::unique_ptr<NoteRows> rows = std::move(prepared[i]);
    if (!rows) {
      ordered = GraphError::io("graph notes stopped arriving");
      break;
    }
    sources.taken(i);
    maybe_inject_fault(FaultSite::kOrdered);
    // What the writer's queue holds is the prepared note and the rows decided for it: a note may
    // name tens of thousands of new people, each a row.
    int64_t rows_bytes = 0;
    if (writer_threads) {
      HeldBytes held;
      ordered = rebuild.add_source(sources.note(i), *rows);
      rows_bytes = held.stop();
    } else {
      ordered = rebuild.add_source(sources.note(i), *rows);
    }
    writer.write(std::move(rows), pool.held(i) + rows_bytes);
  }
  if (ordered.ok() && !writer.failed() && !sources.complete()) {
    ordered = GraphError::io("graph notes stopped arriving");
  }
  // A failed statement came before any later check of the ordered steps.
  PELLORA_RETURN_IF_ERROR(writer.finish());
  PELLORA_RETURN_IF_ERROR(ordered);
  PELLORA_RETURN_IF_ERROR(rebuild.write_people());
  PELLORA_RETURN_IF_ERROR(index.execute_batch(GRAPH_INDEXES_SQL));
  index.resume_progress_deadline();
  return rebuild.finish(include_alias_stats, start);
}

bool indexed_path_less(std::string_view a, std::string_view b) {
  PathComponents left(a), right(b);
  std::string_view x, y;
  while (true) {
    const bool has_x = left.next(x);
    const bool has_y = right.next(y);
    if (!has_x || !has_y) return !has_x && has_y;
    if (const int order = x.compare(y); order != 0) return order < 0;
  }
}

std::string corpus_revision_digest(std::span<const IndexedSource> sources) {
  Sha256 hash;
  hash.update(std::span(reinterpret_cast<const uint8_t*>(CORPUS_REVISION_DOMAIN.data()), CORPUS_REVISION_DOMAIN.size()));
  const uint8_t zero = 0;
  hash.update(std::span(&zero, 1));
  for (const IndexedSource& source : sources) {
    std::vector<uint8_t> length;
    append_u64_le(length, source.path.size());
    hash.update(length);
    hash.update(std::span(reinterpret_cast<const uint8_t*>(source.path.data()), source.path.size()));
    hash.update(source.content_sha256);
  }
  // OpenSSL's only way to fail here is an allocation.
  const std::optional<Sha256Digest> digest = hash.finish();
  if (!digest) throw std::bad_alloc();
  return to_lower_hex(*digest);
}

}  // namespace pellora::graph
