/*
 * Turns a note's action items and commitment-like intents into de-duplicated pending commitments,
 * and queues them as rows for the rebuild along with the note's topics. collect_note_commitments
 * works out each entry's status with commitment_status and finds its owner through the speaker map
 * and the people index. It then keys each entry with commitment_dedup_key, so merge_pending folds
 * repeats into one entry. queue_note_commitments and queue_note_topics charge the projection
 * budget before appending anything, so a failed charge leaves `rows` untouched. TopicIds is shared
 * across notes and hands out topic row ids in first-seen order.
 */
#include "core/graph/rebuild/note_commitments.h"

#include <algorithm>
#include <vector>

#include "base/result.h"
#include "core/graph/index/graph_dates.h"
#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

bool is_commitment_intent(markdown::IntentKind kind) {
  return kind == markdown::IntentKind::ActionItem || kind == markdown::IntentKind::Commitment;
}

// The first entry with a key keeps its person, text, due text and type. A later duplicate can only
// raise the status to stale, never back to open. For example, an open and then a stale "send the
// deck" for the same person and due give one stale entry that keeps the first spelling of the
// text.
void merge_pending(PendingCommitments& pending, std::string key, PendingCommitment commitment) {
  auto [it, inserted] = pending.try_emplace(std::move(key));
  if (inserted) {
    it->second = std::move(commitment);
  } else if (commitment.status == COMMITMENT_STALE) {
    it->second.status = COMMITMENT_STALE;
  }
}

}  // namespace

std::optional<std::string_view> commitment_status(std::string_view status, std::optional<std::string_view> due,
                                                  const markdown::LocalDateTime& now) {
  if (status == COMMITMENT_STALE) return COMMITMENT_STALE;
  if (status != COMMITMENT_OPEN) return std::nullopt;
  if (!due) return COMMITMENT_OPEN;
  // A plain calendar date is tried first and compared by whole days in now's local zone, so a task
  // due today stays open until that day ends. Only text that is not a plain date falls through to
  // the instant parse.
  if (const std::optional<int64_t> due_days = parse_calendar_date_days(*due)) {
    return *due_days < local_calendar_days(now) ? COMMITMENT_STALE : COMMITMENT_OPEN;
  }
  if (const std::optional<Instant> due_instant = parse_rfc3339_instant(*due)) {
    // The comparison is strict: an instant equal to `now` stays open.
    return *due_instant < Instant{now.unix_seconds, now.nanosecond} ? COMMITMENT_STALE : COMMITMENT_OPEN;
  }
  return COMMITMENT_OPEN;
}

std::string commitment_dedup_key(std::string_view text, std::optional<int64_t> person_id,
                                 std::optional<std::string_view> person_name, std::optional<std::string_view> due) {
  // Zero bytes separate the three parts so neighbouring parts cannot run together. An absent
  // person or due adds an empty part, so ("Send", none, none, none) gives "send\0\0".
  std::string key = normalize_text_key(text);
  key.push_back('\0');
  // A resolved row id takes the place of the name, so differently spelled names that resolve to
  // the same person row share a key.
  if (person_id) {
    key += "id:";
    key += std::to_string(*person_id);
  } else {
    key += normalize_text_key(person_name);
  }
  key.push_back('\0');
  key += normalize_text_key(due);
  return key;
}

std::optional<int64_t> resolve_owner_person_id(const PeopleIndex& people, const EffectiveSpeakerMap& speakers,
                                               const PersonRowIds& person_ids, std::string_view name) {
  const std::string mapped = map_speaker_label(speakers, name);
  const std::optional<markdown::EntityRef> person = resolve_or_new_person(people, mapped);
  if (!person) return std::nullopt;
  return person_ids(person->slug);
}

PendingCommitments collect_note_commitments(const markdown::Frontmatter& note, const EffectiveSpeakerMap& speakers,
                                            const PeopleIndex& people, const PersonRowIds& person_ids,
                                            const markdown::LocalDateTime& now) {
  PendingCommitments pending;
  for (const markdown::ActionItem& item : note.action_items) {
    const std::optional<std::string_view> status = commitment_status(item.status, optional_view(item.due), now);
    if (!status) continue;
    // The assignee goes through the speaker map before resolving, so a transcript label becomes
    // the mapped name. That mapped name is still used in the key when no row id is found.
    const std::string person_name = map_speaker_label(speakers, item.assignee);
    std::optional<int64_t> person_id;
    if (const std::optional<markdown::EntityRef> person = resolve_or_new_person(people, person_name)) {
      person_id = person_ids(person->slug);
    }
    std::string key = commitment_dedup_key(item.task, person_id, person_name, optional_view(item.due));
    merge_pending(pending, std::move(key),
                  PendingCommitment{person_id, item.task, *status, item.due, COMMITMENT_TYPE_ACTION_ITEM});
  }
  for (const markdown::Intent& intent : note.intents) {
    if (!is_commitment_intent(intent.kind)) continue;
    const std::optional<std::string_view> status =
        commitment_status(intent.status, optional_view(intent.by_date), now);
    if (!status) continue;
    std::optional<int64_t> person_id;
    std::optional<std::string> person_name;
    // An intent without `who` leaves both id and name empty, so its key has an empty person part
    // and its row has no person.
    if (intent.who) {
      person_id = resolve_owner_person_id(people, speakers, person_ids, *intent.who);
      person_name = map_speaker_label(speakers, *intent.who);
    }
    std::string key =
        commitment_dedup_key(intent.what, person_id, optional_view(person_name), optional_view(intent.by_date));
    // Action-item intents are typed like action_items entries, and commitment intents are typed as
    // intents. Only the first entry of a key sets the stored type.
    const std::string_view type = intent.kind == markdown::IntentKind::ActionItem ? COMMITMENT_TYPE_ACTION_ITEM
                                                                                   : COMMITMENT_TYPE_INTENT;
    merge_pending(pending, std::move(key), PendingCommitment{person_id, intent.what, *status, intent.by_date, type});
  }
  return pending;
}

GraphResult<uint64_t> queue_note_commitments(const PendingCommitments& pending, int64_t meeting_id,
                                             std::string_view meeting_date, std::vector<RowWrite>& rows,
                                             const CorpusBudget& budget, ProjectionCounters& counters) {
  // The whole map is charged at once against the item budget and the deadline. On failure the
  // error is passed up and no row is queued.
  if (GraphStatus charged = charge_projection_items(counters, pending.size(), budget.deadline); !charged.ok()) {
    return std::move(charged).take_error();
  }
  // std::map iteration gives rows in byte order of the key, so they follow the normalized text
  // rather than note order.
  for (const auto& [key, commitment] : pending) {
    rows.push_back(CommitmentWrite{meeting_id, commitment.person_id, commitment.text, commitment.status,
                                 optional_view(commitment.due_date), meeting_date, commitment.commitment_type});
  }
  return pending.size();
}

std::vector<std::string> note_topics(const markdown::Frontmatter& note) {
  std::vector<std::string> topics;
  // Tags and decision topics are lower-cased here; keywords are taken as extract_topic_keywords
  // returns them.
  for (const std::string& tag : note.tags) topics.push_back(lower_case_text(tag));
  for (const markdown::Decision& decision : note.decisions) {
    if (decision.topic) topics.push_back(lower_case_text(*decision.topic));
  }
  for (std::string& keyword : extract_topic_keywords(note.title)) topics.push_back(std::move(keyword));
  if (note.calendar_event) {
    for (std::string& keyword : extract_topic_keywords(*note.calendar_event)) topics.push_back(std::move(keyword));
  }
  // Sorting then std::unique drops equal strings that came from different sources, such as a tag
  // that also appears as a title keyword.
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  return topics;
}

GraphStatus queue_note_topics(std::span<const std::string> topics, int64_t meeting_id, TopicIds& topic_ids,
                              std::vector<RowWrite>& rows, const CorpusBudget& budget, ProjectionCounters& counters) {
  // The item count and every topic's bytes are all charged before any row is pushed, so a failing
  // charge leaves both `rows` and `topic_ids` unchanged.
  PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, topics.size(), budget.deadline));
  for (const std::string& topic : topics) {
    PELLORA_RETURN_IF_ERROR(charge_entity_string(counters, topic.size(), budget.deadline));
  }
  for (const std::string& topic : topics) {
    // next_id is the map size plus one, so ids run 1, 2, 3 in first-seen order across the whole
    // rebuild. try_emplace keeps an existing topic's id and reports added=false, so only a topic's
    // first TopicWrite is marked as new.
    const int64_t next_id = static_cast<int64_t>(topic_ids.size()) + 1;
    const auto [it, added] = topic_ids.try_emplace(topic, next_id);
    rows.push_back(TopicWrite{topic, added, it->second, meeting_id});
  }
  return {};
}

}  // namespace pellora::graph
