// The two JSON frames of the policy graph stream: the Request frame (schema version, request nonce,
// projection request) and the Vocabulary frame (correction revision, known people).
//
// The readers are strict about shape and lenient about extra keys: a record comes as an object or
// as an array of its field values in declared order, every required field appears exactly once,
// types match exactly, and keys a record does not know are skipped. Their failure messages never
// leave the worker: the stream reader replaces them with its own fixed text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/graph/index/projection_records.h"
#include "json/value.h"
#include "core/markdown/records.h"

namespace pellora::graph_worker {

// Deepest nesting of arrays and objects a frame reader descends into (the outermost value is 1).
inline constexpr uint32_t MAX_FRAME_JSON_DEPTH = 127;

// The "operation" texts, in the variant order shared by PolicyProjectionRequest and
// PolicyProjectionResponse. Matched exactly, letter case included.
inline constexpr std::array<std::string_view, 8> PROJECTION_OPERATION_TEXTS = {
    "rebuild_stats", "people",      "relationship_map", "relationship_context",
    "person_profile", "commitments", "losing_touch",     "parakeet_boost_phrases"};

struct WorkerRequestFrame {
  uint32_t schema_version = 0;  // the stream reader accepts only WORKER_SCHEMA_VERSION
  std::array<uint8_t, 16> request_nonce{};  // echoed unchanged in the response envelope
  graph::PolicyProjectionRequest request;
};

struct WorkerVocabularyFrame {
  std::string correction_revision;  // any text, handed to the engine unchanged
  std::vector<markdown::EntityRef> people;
};

// Each reads a whole frame payload: exactly one JSON value with only JSON whitespace around it.
Result<WorkerRequestFrame> read_request_frame(std::span<const uint8_t> payload);
Result<WorkerVocabularyFrame> read_vocabulary_frame(std::span<const uint8_t> payload);

// The JSON form of a known person: {"slug", "label", optional "aliases"} or [slug, label, aliases?].
// Absent aliases are the empty list; null aliases are refused.
Status read_entity_ref(const json::Value& value, markdown::EntityRef* out);

// A projection request tagged by its "operation" text, as an object (the tag anywhere among the
// keys) or as an array whose first element is the tag. Entries other than the tag are buffered
// and fully checked until the tag is known, then read as the operation's fields.
Status read_projection_request(const json::Value& value, graph::PolicyProjectionRequest* out);

}  // namespace pellora::graph_worker
