// The graph worker's answer: one compact JSON object that binds the projection answer to its
// request by repeating the request nonce and the stream's manifest digest:
//
//   {"schema_version":2,"request_nonce":[16 numbers],"manifest_sha256":[32 numbers],
//    "response":{"operation":"<tag>","value":<payload>}}
//
// Output is fixed byte for byte: keys in declared order, no whitespace, absent values written as
// null or left out by the rules of each record below, floats in their shortest round-trip digits.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "core/graph/index/projection_records.h"
#include "json/writer.h"

namespace pellora::graph_worker {

// The largest envelope the worker returns.
inline constexpr size_t MAX_GRAPH_RESPONSE_BYTES = 33'554'432;

// Returns the envelope bytes (1 to MAX_GRAPH_RESPONSE_BYTES) or one of
// "graph worker response could not be serialized" (a "path" that is not UTF-8) and
// "graph worker response exceeded its byte budget". No partial envelope is ever returned.
Result<std::vector<uint8_t>> write_response_envelope(const std::array<uint8_t, 16>& request_nonce,
                                                      const Sha256Digest& manifest_sha256,
                                                      const graph::PolicyProjectionResponse& response);

// One writer per answer record, each appending one object (or the tagged answer) as the next value
// of `w`. Only the records that carry a "path" can fail: a path must be UTF-8.
Status write_projection_response(json::Writer& w, const graph::PolicyProjectionResponse& response);
void write_rebuild_stats(json::Writer& w, const graph::RebuildStats& stats);
void write_alias_suggestion(json::Writer& w, const graph::AliasSuggestion& suggestion);
void write_alias_cluster(json::Writer& w, const graph::AliasCluster& cluster);
void write_people_projection(json::Writer& w, const graph::PeopleProjection& projection);
void write_relationship_context(json::Writer& w, const graph::RelationshipContextProjection& projection);
Status write_person_profile(json::Writer& w, const graph::PersonProfileProjection& profile);
void write_person_row(json::Writer& w, const graph::PersonRow& row);
void write_commitment_row(json::Writer& w, const graph::CommitmentRow& row);
Status write_meeting_ref(json::Writer& w, const graph::MeetingRef& meeting);
Status write_intent_row(json::Writer& w, const graph::IntentRow& row);
Status write_decision_row(json::Writer& w, const graph::DecisionRow& row);
void write_topic_count(json::Writer& w, const graph::TopicCount& topic);

}  // namespace pellora::graph_worker
