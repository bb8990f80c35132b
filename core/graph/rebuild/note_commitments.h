// A note's commitments and topics, written during the index rebuild right after the note's
// meeting, decisions and people (so every person a commitment names already has a row).
//
// Commitments are the note's open or stale action items and its action-item and commitment
// intents, merged when they say the same thing about the same person and due date. Topics are
// the note's tags, decision topics and the keywords of its title and calendar event.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/identity/person_identity.h"
#include "core/graph/rebuild/rebuild_rows.h"
#include "core/graph/rebuild/speaker_corrections.h"
#include "core/markdown/dates.h"
#include "core/markdown/frontmatter.h"

namespace pellora::graph {

inline constexpr std::string_view COMMITMENT_OPEN = "open";
inline constexpr std::string_view COMMITMENT_STALE = "stale";
inline constexpr std::string_view COMMITMENT_TYPE_ACTION_ITEM = "action_item";
inline constexpr std::string_view COMMITMENT_TYPE_INTENT = "intent";

// One commitment of a note before it is written.
struct PendingCommitment {
  std::optional<int64_t> person_id;
  std::string text;
  std::string_view status;  // COMMITMENT_OPEN or COMMITMENT_STALE
  std::optional<std::string> due_date;  // as written
  std::string_view commitment_type;
};

// Keyed by commitment_dedup_key; iterated in byte order of the key, which is the insert order.
using PendingCommitments = std::map<std::string, PendingCommitment>;

// Topic name to its topics row, for the whole rebuild.
using TopicIds = std::unordered_map<std::string, int64_t>;

// "stale" stays stale. "open" becomes stale when its due text is a calendar date before the local
// date of `now` (due today stays open), or else an RFC 3339 instant before `now`; any other due
// text leaves it open. Every other status (also "Open" or "done") makes no commitment.
std::optional<std::string_view> commitment_status(std::string_view status, std::optional<std::string_view> due,
                                                  const markdown::LocalDateTime& now);

// The normalized text, a zero byte, "id:<id>" when the person is known or else the normalized
// person name, a zero byte, the normalized due text.
std::string commitment_dedup_key(std::string_view text, std::optional<int64_t> person_id,
                                 std::optional<std::string_view> person_name, std::optional<std::string_view> due);

// The row id of a person by slug; nothing when the person has no row yet.
using PersonRowIds = std::function<std::optional<int64_t>(const std::string& slug)>;

// The row id of the person a commitment's owner text names: speaker label mapped, then resolved
// (or a new person made from the name); nothing when no person or no row.
std::optional<int64_t> resolve_owner_person_id(const PeopleIndex& people, const EffectiveSpeakerMap& speakers,
                                               const PersonRowIds& person_ids, std::string_view name);

// The note's commitments: action items first, then intents of kind action-item or commitment, in
// note order. An item whose key is already held only turns the held entry stale when it is stale.
PendingCommitments collect_note_commitments(const markdown::Frontmatter& note, const EffectiveSpeakerMap& speakers,
                                            const PeopleIndex& people, const PersonRowIds& person_ids,
                                            const markdown::LocalDateTime& now);

// Charges one item per commitment, then queues their rows in key order with the meeting's date as
// their creation date. Returns how many rows were queued.
GraphResult<uint64_t> queue_note_commitments(const PendingCommitments& pending, int64_t meeting_id,
                                             std::string_view meeting_date, std::vector<RowWrite>& rows,
                                             const CorpusBudget& budget, ProjectionCounters& counters);

// The note's topics, sorted and de-duplicated. Depends on the note alone.
std::vector<std::string> note_topics(const markdown::Frontmatter& note);

// Charges the note's topics (from note_topics) and queues their links to the meeting, each new
// topic's row before its link. A topic in `topic_ids` is new when first added there, with the next
// row id.
GraphStatus queue_note_topics(std::span<const std::string> topics, int64_t meeting_id, TopicIds& topic_ids,
                              std::vector<RowWrite>& rows, const CorpusBudget& budget, ProjectionCounters& counters);

}  // namespace pellora::graph
