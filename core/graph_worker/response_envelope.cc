/*
 * Turns a projection answer into the worker's JSON envelope. Each write_* function appends one
 * value to a shared json::Writer. write_projection_response picks the writer for whichever
 * alternative the answer holds, and write_response_envelope wraps that answer with the schema
 * version, request nonce and manifest digest in one string. Only writers that emit a "path" can
 * fail; their Status propagates up, and write_response_envelope then drops the half-written buffer
 * and returns an error. The size cap is checked once the whole object is written.
 */
#include "core/graph_worker/response_envelope.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/worker_frames.h"
#include "json/value.h"
#include "core/markdown/enums.h"

namespace pellora::graph_worker {
namespace {

using graph::PolicyProjectionResponse;

// Each byte becomes a JSON number from 0 to 255, so a 16-byte nonce becomes an array of 16
// numbers.
void write_bytes(json::Writer& w, std::span<const uint8_t> bytes) {
  w.begin_array();
  for (uint8_t b : bytes) w.u64(b);
  w.end_array();
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& t : texts) w.string(t);
  w.end_array();
}

// A key that is always present: the text, or null when absent.
void write_text_or_null(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// A key that disappears when its value is absent.
void write_text_if_present(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  // For example, a decision without authority has no "authority" key at all, while its missing
  // "who" still appears as null.
  if (!text) return;
  w.key(key);
  w.string(*text);
}

Status write_path(json::Writer& w, const std::string& path) {
  // Checked before the key is written, so on failure nothing is added for this key and the
  // enclosing object stays open. write_response_envelope then discards the whole buffer.
  if (!json::is_valid_utf8(path)) return make_error("path was not UTF-8");
  w.key("path");
  w.string(path);
  return Status();
}

// Overload for row writers that cannot fail. The Status-returning overload below is chosen when
// the row writer's pointer type returns Status.
template <typename Row>
void write_rows(json::Writer& w, const std::vector<Row>& rows, void (*write_row)(json::Writer&, const Row&)) {
  w.begin_array();
  for (const Row& row : rows) write_row(w, row);
  w.end_array();
}

template <typename Row>
Status write_rows(json::Writer& w, const std::vector<Row>& rows, Status (*write_row)(json::Writer&, const Row&)) {
  w.begin_array();
  // Stops at the first failing row and leaves the array unclosed, so the caller must abandon the
  // output.
  for (const Row& row : rows) PELLORA_RETURN_IF_ERROR(write_row(w, row));
  w.end_array();
  return Status();
}

}  // namespace

void write_alias_suggestion(json::Writer& w, const graph::AliasSuggestion& suggestion) {
  w.begin_object();
  w.key("name_a");
  w.string(suggestion.name_a);
  w.key("name_b");
  w.string(suggestion.name_b);
  w.key("shared_meetings");
  w.u64(suggestion.shared_meetings);
  w.end_object();
}

void write_alias_cluster(json::Writer& w, const graph::AliasCluster& cluster) {
  w.begin_object();
  w.key("members");
  write_texts(w, cluster.members);
  w.key("slugs");
  write_texts(w, cluster.slugs);
  w.key("max_shared_meetings");
  w.u64(cluster.max_shared_meetings);
  w.end_object();
}

void write_rebuild_stats(json::Writer& w, const graph::RebuildStats& stats) {
  w.begin_object();
  w.key("people_count");
  w.u64(stats.people_count);
  w.key("meeting_count");
  w.u64(stats.meeting_count);
  w.key("commitment_count");
  w.u64(stats.commitment_count);
  w.key("topic_count");
  w.u64(stats.topic_count);
  w.key("alias_suggestions");
  write_rows(w, stats.alias_suggestions, &write_alias_suggestion);
  w.key("alias_clusters");
  write_rows(w, stats.alias_clusters, &write_alias_cluster);
  w.key("rebuild_ms");
  // Written as an unsigned integer, so even the largest u64 comes out exactly.
  w.u64(stats.rebuild_ms);
  w.end_object();
}

void write_person_row(json::Writer& w, const graph::PersonRow& row) {
  w.begin_object();
  w.key("slug");
  w.string(row.slug);
  w.key("name");
  w.string(row.name);
  w.key("meeting_count");
  // Signed, so a negative count such as -3 is written as it stands.
  w.i64(row.meeting_count);
  w.key("last_seen");
  w.string(row.last_seen);
  w.key("days_since");
  w.f64(row.days_since);  // null when not finite
  w.key("open_commitments");
  w.i64(row.open_commitments);
  w.key("top_topics");
  write_texts(w, row.top_topics);
  w.key("score");
  // As with days_since, a NaN or infinite score is written as null.
  w.f64(row.score);
  w.key("losing_touch");
  w.boolean(row.losing_touch);
  w.end_object();
}

void write_commitment_row(json::Writer& w, const graph::CommitmentRow& row) {
  w.begin_object();
  w.key("text");
  w.string(row.text);
  w.key("status");
  w.string(row.status);
  // due_date and person_name keep their keys in every row and hold null when absent.
  write_text_or_null(w, "due_date", row.due_date);
  w.key("created_at");
  w.string(row.created_at);
  w.key("commitment_type");
  w.string(row.commitment_type);
  w.key("meeting_title");
  w.string(row.meeting_title);
  w.key("meeting_date");
  w.string(row.meeting_date);
  write_text_or_null(w, "person_name", row.person_name);
  w.end_object();
}

Status write_meeting_ref(json::Writer& w, const graph::MeetingRef& meeting) {
  w.begin_object();
  PELLORA_RETURN_IF_ERROR(write_path(w, meeting.path));
  w.key("title");
  w.string(meeting.title);
  w.key("date");
  w.string(meeting.date);
  w.key("content_type");
  w.string(meeting.content_type);
  w.end_object();
  return Status();
}

Status write_intent_row(json::Writer& w, const graph::IntentRow& row) {
  w.begin_object();
  PELLORA_RETURN_IF_ERROR(write_path(w, row.path));
  w.key("title");
  w.string(row.title);
  w.key("date");
  w.string(row.date);
  w.key("content_type");
  w.string(row.content_type);
  w.key("kind");
  std::string kind;
  // write_intent_kind yields a complete JSON value, a quoted string such as "action-item", which
  // raw() inserts unchanged; string() would quote it a second time.
  markdown::write_intent_kind(row.kind, kind);
  w.raw(kind);
  w.key("what");
  w.string(row.what);
  // who is always present, as null when absent; who_original and who_provenance appear only when
  // set.
  write_text_or_null(w, "who", row.who);
  write_text_if_present(w, "who_original", row.who_original);
  write_text_if_present(w, "who_provenance", row.who_provenance);
  w.key("status");
  w.string(row.status);
  write_text_or_null(w, "by_date", row.by_date);
  w.end_object();
  return Status();
}

// Unlike intent rows, decisions carry no content_type, kind or status, and authority, when set, is
// the last key.
Status write_decision_row(json::Writer& w, const graph::DecisionRow& row) {
  w.begin_object();
  PELLORA_RETURN_IF_ERROR(write_path(w, row.path));
  w.key("title");
  w.string(row.title);
  w.key("date");
  w.string(row.date);
  w.key("what");
  w.string(row.what);
  write_text_or_null(w, "who", row.who);
  write_text_if_present(w, "who_original", row.who_original);
  write_text_if_present(w, "who_provenance", row.who_provenance);
  write_text_or_null(w, "by_date", row.by_date);
  write_text_if_present(w, "authority", row.authority);
  w.end_object();
  return Status();
}

void write_topic_count(json::Writer& w, const graph::TopicCount& topic) {
  w.begin_object();
  w.key("topic");
  w.string(topic.topic);
  w.key("count");
  w.u64(topic.count);
  w.end_object();
}

void write_people_projection(json::Writer& w, const graph::PeopleProjection& projection) {
  w.begin_object();
  w.key("stats");
  // Absent stats are written as null rather than omitting the key.
  if (projection.stats) {
    write_rebuild_stats(w, *projection.stats);
  } else {
    w.null();
  }
  w.key("people");
  write_rows(w, projection.people, &write_person_row);
  w.key("commitments");
  write_rows(w, projection.commitments, &write_commitment_row);
  w.end_object();
}

void write_relationship_context(json::Writer& w, const graph::RelationshipContextProjection& projection) {
  w.begin_object();
  w.key("people");
  write_rows(w, projection.people, &write_person_row);
  w.key("commitments");
  write_rows(w, projection.commitments, &write_commitment_row);
  w.end_object();
}

Status write_person_profile(json::Writer& w, const graph::PersonProfileProjection& profile) {
  w.begin_object();
  w.key("name");
  w.string(profile.name);
  w.key("recent_meetings");
  PELLORA_RETURN_IF_ERROR(write_rows(w, profile.recent_meetings, &write_meeting_ref));
  w.key("open_intents");
  PELLORA_RETURN_IF_ERROR(write_rows(w, profile.open_intents, &write_intent_row));
  w.key("recent_decisions");
  PELLORA_RETURN_IF_ERROR(write_rows(w, profile.recent_decisions, &write_decision_row));
  w.key("top_topics");
  write_rows(w, profile.top_topics, &write_topic_count);
  w.end_object();
  return Status();
}

Status write_projection_response(json::Writer& w, const PolicyProjectionResponse& response) {
  w.begin_object();
  w.key("operation");
  // The tag is looked up by the variant's index, so PROJECTION_OPERATION_TEXTS must list tags in
  // the same order as the alternatives of answer.
  w.string(PROJECTION_OPERATION_TEXTS[response.answer.index()]);
  w.key("value");
  Status written = std::visit(
      [&w](const auto& variant) -> Status {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, PolicyProjectionResponse::RebuildStats>) {
          write_rebuild_stats(w, variant.value);
        } else if constexpr (std::is_same_v<V, PolicyProjectionResponse::People>) {
          write_people_projection(w, variant.value);
        } else if constexpr (std::is_same_v<V, PolicyProjectionResponse::RelationshipMap> ||
                             std::is_same_v<V, PolicyProjectionResponse::LosingTouch>) {
          write_rows(w, variant.value, &write_person_row);
        } else if constexpr (std::is_same_v<V, PolicyProjectionResponse::RelationshipContext>) {
          write_relationship_context(w, variant.value);
        } else if constexpr (std::is_same_v<V, PolicyProjectionResponse::PersonProfile>) {
          // This is the only alternative whose writer can fail, so its Status is returned; every
          // other branch falls through to success.
          return write_person_profile(w, variant.value);
        } else if constexpr (std::is_same_v<V, PolicyProjectionResponse::Commitments>) {
          write_rows(w, variant.value, &write_commitment_row);
        } else {
          // Any alternative without its own branch lands here and fails this assertion at compile
          // time, so adding an alternative requires adding a writer.
          static_assert(std::is_same_v<V, PolicyProjectionResponse::ParakeetBoostPhrases>);
          write_texts(w, variant.value);
        }
        return Status();
      },
      response.answer);
  // On failure the object is left open and end_object is skipped.
  PELLORA_RETURN_IF_ERROR(std::move(written));
  w.end_object();
  return Status();
}

Result<std::vector<uint8_t>> write_response_envelope(const std::array<uint8_t, 16>& request_nonce,
                                                      const Sha256Digest& manifest_sha256,
                                                      const PolicyProjectionResponse& response) {
  std::string out;
  // Only an initial capacity; the string grows as needed.
  out.reserve(128);
  json::Writer w(&out);
  w.begin_object();
  w.key("schema_version");
  w.u64(WORKER_SCHEMA_VERSION);
  w.key("request_nonce");
  write_bytes(w, request_nonce);
  w.key("manifest_sha256");
  write_bytes(w, manifest_sha256);
  w.key("response");
  // The specific failure is replaced by one fixed message, and the partial text is dropped along
  // with `out`.
  if (!write_projection_response(w, response).ok()) {
    return make_error("graph worker response could not be serialized");
  }
  w.end_object();
  // Checked once on the finished buffer: the answer is written in one pass and never streamed.
  if (out.size() > MAX_GRAPH_RESPONSE_BYTES) {
    return make_error("graph worker response exceeded its byte budget");
  }
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace pellora::graph_worker
