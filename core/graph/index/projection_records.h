// The records that cross between the graph engine and the worker protocol: the projection
// request the engine executes and the answer it returns. The engine never sees JSON; the protocol
// reads the request from JSON and writes the answer as JSON. Fields are listed in their declared
// order, which is also the order of the answer's JSON keys, and each bears its key's name.
// Every record owns its texts and lists: an answer outlives the index it was read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/markdown/enums.h"

namespace pellora::graph {

// ---------------------------------------------------------------------------------------------
// Request

// One of eight operations. The variant order is shared with PolicyProjectionResponse and with
// the "operation" texts of the wire form.
struct PolicyProjectionRequest {
  // Rebuild the index and return its statistics, alias suggestions and clusters included.
  struct RebuildStats {};
  // The best-ranked people; with their open commitments and/or the rebuild statistics.
  struct People {
    uint64_t limit = 0;
    bool include_commitments = false;
    bool include_stats = false;
  };
  struct RelationshipMap {
    uint64_t limit = 0;
  };
  // The best-ranked people and their open commitments.
  struct RelationshipContext {
    uint64_t limit = 0;
  };
  // One person's profile; the selector names a person by slug, name or alias.
  struct PersonProfile {
    std::string selector;
  };
  // Open commitments, of one person when a selector is given.
  struct Commitments {
    std::optional<std::string> selector;
    uint64_t limit = 0;
  };
  // People met at least three times and not seen for more than 21 days.
  struct LosingTouch {
    uint64_t limit = 0;
  };
  // Distinct names and meeting-title pieces to bias a speech recogniser.
  struct ParakeetBoostPhrases {
    uint64_t limit = 0;
  };

  using Operation = std::variant<RebuildStats, People, RelationshipMap, RelationshipContext,
                                 PersonProfile, Commitments, LosingTouch, ParakeetBoostPhrases>;

  // Any limit is representable; the engine refuses more than 10,000 and a selector longer than
  // 4,096 bytes.
  Operation operation;
};

// ---------------------------------------------------------------------------------------------
// Answer rows

struct AliasSuggestion {
  std::string name_a;
  std::string name_b;
  uint64_t shared_meetings = 0;  // meetings in which both were attendee or speaker
};

struct AliasCluster {
  std::vector<std::string> members;  // member names
  std::vector<std::string> slugs;    // member slugs, in member order
  uint64_t max_shared_meetings = 0;  // the largest shared-meeting count over the member pairs
};

struct RebuildStats {
  uint64_t people_count = 0;  // distinct people by slug
  uint64_t meeting_count = 0;
  uint64_t commitment_count = 0;
  uint64_t topic_count = 0;  // distinct topics
  // Both alias lists stay empty unless alias statistics were asked for.
  std::vector<AliasSuggestion> alias_suggestions;
  std::vector<AliasCluster> alias_clusters;
  uint64_t rebuild_ms = 0;
};

struct PersonRow {
  std::string slug;
  std::string name;
  int64_t meeting_count = 0;  // meetings in which the person was attendee or speaker
  std::string last_seen;      // RFC 3339 text with the local offset, as stored
  // Whole hours from last_seen to now over 24, never below 0; 999 when last_seen is unreadable.
  double days_since = 0;
  int64_t open_commitments = 0;         // commitments with status "open" or "stale"
  std::vector<std::string> top_topics;  // at most 3, most frequent first
  double score = 0;
  bool losing_touch = false;  // meeting_count >= 3 and days_since > 21
};

struct CommitmentRow {
  std::string text;
  std::string status;                  // "open" or "stale"
  std::optional<std::string> due_date;  // as written in the note
  std::string created_at;              // date text of the meeting holding the commitment
  std::string commitment_type;         // "action_item" or "intent"
  std::string meeting_title;
  std::string meeting_date;
  std::optional<std::string> person_name;  // absent when the commitment has no person
};

struct MeetingRef {
  std::string path;  // the meeting's source identifier, "/"-separated
  std::string title;
  std::string date;
  std::string content_type;  // the note's content type text
};

struct IntentRow {
  std::string path;
  std::string title;
  std::string date;
  std::string content_type;
  markdown::IntentKind kind{};  // action-item for an "action_item" commitment, else commitment
  std::string what;
  std::optional<std::string> who;
  std::optional<std::string> who_original;    // always absent in this engine
  std::optional<std::string> who_provenance;  // always absent in this engine
  std::string status;                          // "open" or "stale"
  std::optional<std::string> by_date;
};

struct DecisionRow {
  std::string path;
  std::string title;
  std::string date;
  std::string what;
  std::optional<std::string> who;             // always absent in this engine
  std::optional<std::string> who_original;    // always absent in this engine
  std::optional<std::string> who_provenance;  // always absent in this engine
  std::optional<std::string> by_date;         // always absent in this engine
  std::optional<std::string> authority;
};

struct TopicCount {
  std::string topic;
  uint64_t count = 0;  // how many of the person's meetings carry the topic
};

struct PeopleProjection {
  std::optional<RebuildStats> stats;  // present only when include_stats was asked
  std::vector<PersonRow> people;
  std::vector<CommitmentRow> commitments;
};

struct RelationshipContextProjection {
  std::vector<PersonRow> people;
  std::vector<CommitmentRow> commitments;
};

struct PersonProfileProjection {
  std::string name;
  std::vector<MeetingRef> recent_meetings;     // at most 5
  std::vector<IntentRow> open_intents;         // at most 10
  std::vector<DecisionRow> recent_decisions;   // at most 5
  std::vector<TopicCount> top_topics;          // at most 5
};

// ---------------------------------------------------------------------------------------------
// Answer

// The same eight variants in the same order as the request; the engine always answers with the
// variant of the request. Each variant wraps its payload in `value`, so that two variants with
// the same payload type (RelationshipMap, LosingTouch) stay distinct.
struct PolicyProjectionResponse {
  struct RebuildStats {
    graph::RebuildStats value;
  };
  struct People {
    PeopleProjection value;
  };
  struct RelationshipMap {
    std::vector<PersonRow> value;
  };
  struct RelationshipContext {
    RelationshipContextProjection value;
  };
  struct PersonProfile {
    PersonProfileProjection value;
  };
  struct Commitments {
    std::vector<CommitmentRow> value;
  };
  struct LosingTouch {
    std::vector<PersonRow> value;
  };
  struct ParakeetBoostPhrases {
    std::vector<std::string> value;
  };

  using Answer = std::variant<RebuildStats, People, RelationshipMap, RelationshipContext,
                              PersonProfile, Commitments, LosingTouch, ParakeetBoostPhrases>;

  Answer answer;
};

// Position of an operation in the shared variant order (0 = RebuildStats ... 7 = boost phrases).
inline std::size_t operation_index(const PolicyProjectionRequest& request) {
  return request.operation.index();
}
inline std::size_t operation_index(const PolicyProjectionResponse& response) {
  return response.answer.index();
}

}  // namespace pellora::graph
