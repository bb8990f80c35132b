/*
 * Decodes the Request and Vocabulary frame payloads from JSON into WorkerRequestFrame and
 * WorkerVocabularyFrame. Each frame reader parses the payload with a nesting cap, then gives
 * json::read_record a list of fields, each with its presence rule and a callback that writes into
 * the frame. The projection request is internally tagged: read_projection_request takes an object
 * or an array, buffers and checks every non-tag entry, and once the tag is known
 * read_operation_fields builds that variant and reads its fields from the buffer. The tag's index
 * in PROJECTION_OPERATION_TEXTS is also the case number in that switch, so the two orders must
 * stay in step.
 */
#include "core/graph_worker/worker_frames.h"

#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph/index/budget.h"
#include "json/record.h"

namespace pellora::graph_worker {
namespace {

using graph::PolicyProjectionRequest;

// Reinterprets the bytes in place without copying, so the view is only usable while the payload it
// came from is alive.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The operation named by a tag value: a JSON string equal to one of the eight texts.
Result<size_t> read_operation_tag(const json::Value& value) {
  // Only a JSON string can name an operation; a number or an object such as {"losing_touch":null}
  // is refused here with the found type in the message.
  if (value.type() != json::Type::kString) {
    return make_error("invalid type: " + value.describe() + ", expected variant identifier");
  }
  Result<std::string> text = value.to_text();
  if (!text.ok()) return std::move(text).take_error();
  std::string expected;
  // Builds the list of expected texts while comparing; a match returns at once, so the full list
  // only exists for a miss, e.g. "unknown variant `unknown`, expected one of `rebuild_stats`,
  // `people`, ...". The comparison is on the decoded text, so letter case must match exactly.
  for (size_t i = 0; i < PROJECTION_OPERATION_TEXTS.size(); ++i) {
    if (*text == PROJECTION_OPERATION_TEXTS[i]) return i;
    expected += (i == 0 ? "`" : ", `") + std::string(PROJECTION_OPERATION_TEXTS[i]) + "`";
  }
  return make_error("unknown variant `" + *text + "`, expected one of " + expected);
}

// Reads any unsigned 64-bit limit. The engine then refuses one above MAX_PROJECTION_LIMIT, so a refusal
// names that range: the one a caller can use.
json::FieldReader into_limit(uint64_t* out) {
  // Any failure of json::read gets this one message, whether the value is a string, null,
  // negative, fractional such as 5.0 or 1e3, or past 2^64−1.
  return [out](const json::Value& value) -> Status {
    if (json::read(value, out).ok()) return Status::success();
    return make_error("invalid `limit`: " + value.describe() + ", expected a whole number from 0 to " +
                      std::to_string(graph::MAX_PROJECTION_LIMIT));
  };
}

using FieldListReader = std::function<Status(std::initializer_list<json::Field>)>;

// Sets out's operation to variant `index` and reads its fields through `read_fields`, which
// applies them to either the buffered members or the buffered elements.
Status read_operation_fields(size_t index, PolicyProjectionRequest* out, const FieldListReader& read_fields) {
  using json::Presence;
  // Each case number is the operation's position in PROJECTION_OPERATION_TEXTS. emplace replaces
  // whatever alternative out held with a default one, and the returned reference is where the
  // field readers write.
  switch (index) {
    case 0:
      out->operation = PolicyProjectionRequest::RebuildStats{};
      // No fields are read, so in object form any extra key is skipped, while the array form
      // accepts only the bare tag: ["rebuild_stats",3] is refused.
      return read_fields({});
    case 1: {
      auto& op = out->operation.emplace<PolicyProjectionRequest::People>();
      return read_fields({{"limit", Presence::kRequired, into_limit(&op.limit)},
                          {"include_commitments", Presence::kRequired, json::into(&op.include_commitments)},
                          {"include_stats", Presence::kRequired, json::into(&op.include_stats)}});
    }
    case 2: {
      auto& op = out->operation.emplace<PolicyProjectionRequest::RelationshipMap>();
      return read_fields({{"limit", Presence::kRequired, into_limit(&op.limit)}});
    }
    case 3: {
      auto& op = out->operation.emplace<PolicyProjectionRequest::RelationshipContext>();
      return read_fields({{"limit", Presence::kRequired, into_limit(&op.limit)}});
    }
    case 4: {
      auto& op = out->operation.emplace<PolicyProjectionRequest::PersonProfile>();
      return read_fields({{"selector", Presence::kRequired, json::into(&op.selector)}});
    }
    case 5: {
      auto& op = out->operation.emplace<PolicyProjectionRequest::Commitments>();
      // An absent or null selector leaves it empty; in the array form the slot is still
      // positional, so ["commitments",null,5] is accepted but ["commitments",5] is refused.
      return read_fields({{"selector", Presence::kOptional, json::into(&op.selector)},
                          {"limit", Presence::kRequired, into_limit(&op.limit)}});
    }
    case 6: {
      auto& op = out->operation.emplace<PolicyProjectionRequest::LosingTouch>();
      return read_fields({{"limit", Presence::kRequired, into_limit(&op.limit)}});
    }
    case 7: {
      auto& op = out->operation.emplace<PolicyProjectionRequest::ParakeetBoostPhrases>();
      return read_fields({{"limit", Presence::kRequired, into_limit(&op.limit)}});
    }
    // Indices from read_operation_tag are always below the size of PROJECTION_OPERATION_TEXTS, so
    // this case is reached only by another caller.
    default:
      return make_error("unknown variant");
  }
}

constexpr std::string_view OPERATION_RECORD = "PolicyProjectionRequest";

Status read_tagged_object(const json::Object& object, PolicyProjectionRequest* out) {
  std::optional<size_t> operation;
  // Entries are buffered until the tag is known; each is checked as if kept, because which ones
  // the operation reads is not known yet.
  std::vector<json::Member> kept;
  for (const json::Member& member : object) {
    Result<std::string> key = member.key.to_text();
    if (!key.ok()) return std::move(key).take_error();
    if (*key == "operation") {
      if (operation) return make_error("duplicate field `operation`");
      Result<size_t> tag = read_operation_tag(member.value);
      if (!tag.ok()) return std::move(tag).take_error();
      operation = *tag;
      continue;
    }
    // Checking every buffered entry means a bad string or too-deep value is refused even under a
    // key the operation then ignores, such as "extra".
    PELLORA_RETURN_IF_ERROR(json::check_kept(member.value));
    kept.push_back(member);
  }
  // The tag may come after the fields, so its absence is known only once every member has been
  // scanned.
  if (!operation) return make_error("missing field `operation`");
  // The callback borrows `kept` by reference; read_operation_fields calls it before returning,
  // while `kept` is still alive.
  return read_operation_fields(*operation, out, [&](std::initializer_list<json::Field> fields) {
    return json::read_record_members(kept, OPERATION_RECORD, fields);
  });
}

Status read_tagged_array(const json::Array& array, PolicyProjectionRequest* out) {
  std::optional<size_t> operation;
  std::vector<json::Value> kept;
  for (const json::Value& element : array) {
    // Only the first element can be the tag; every later element is a positional field value and
    // is buffered whatever it holds.
    if (!operation) {
      Result<size_t> tag = read_operation_tag(element);
      if (!tag.ok()) return std::move(tag).take_error();
      operation = *tag;
      continue;
    }
    PELLORA_RETURN_IF_ERROR(json::check_kept(element));
    kept.push_back(element);
  }
  // The first element either sets the tag or returns an error, so an unset tag here means the
  // array was empty.
  if (!operation) return make_error("invalid length 0, expected a tagged PolicyProjectionRequest");
  return read_operation_fields(*operation, out, [&](std::initializer_list<json::Field> fields) {
    return json::read_record_elements(kept, OPERATION_RECORD, fields);
  });
}

}  // namespace

Status read_projection_request(const json::Value& value, PolicyProjectionRequest* out) {
  if (value.type() == json::Type::kObject) {
    Result<json::Object> object = value.to_object();
    if (!object.ok()) return std::move(object).take_error();
    return read_tagged_object(*object, out);
  }
  if (value.type() == json::Type::kArray) {
    Result<json::Array> array = value.to_array();
    if (!array.ok()) return std::move(array).take_error();
    return read_tagged_array(*array, out);
  }
  // A bare string such as "rebuild_stats" or null lands here; only the object and array forms
  // carry a tag.
  return make_error("invalid type: " + value.describe() + ", expected internally tagged enum");
}

Status read_entity_ref(const json::Value& value, markdown::EntityRef* out) {
  return json::read_record(value, "EntityRef",
                           {{"slug", json::Presence::kRequired, json::into(&out->slug)},
                            {"label", json::Presence::kRequired, json::into(&out->label)},
                            {"aliases", json::Presence::kDefaulted, json::into(&out->aliases)}});
}

Result<WorkerRequestFrame> read_request_frame(std::span<const uint8_t> payload) {
  // The nesting cap is handed to the parser; a value under an unknown frame key is accepted even
  // 300 arrays deep, while values read or buffered inside the request are held to 127 levels.
  Result<json::Value> root = json::parse(as_text(payload), MAX_FRAME_JSON_DEPTH);
  if (!root.ok()) return std::move(root).take_error();
  WorkerRequestFrame frame;
  // The field order is also the positional order of the array form, [schema_version,
  // request_nonce, request]. The value of schema_version is not checked here, so 3 is kept as
  // sent.
  PELLORA_RETURN_IF_ERROR(json::read_record(
      *root, "WorkerRequestFrame",
      {{"schema_version", json::Presence::kRequired, json::into(&frame.schema_version)},
       {"request_nonce", json::Presence::kRequired, json::into(&frame.request_nonce)},
       {"request", json::Presence::kRequired,
        [&frame](const json::Value& v) { return read_projection_request(v, &frame.request); }}}));
  return frame;
}

Result<WorkerVocabularyFrame> read_vocabulary_frame(std::span<const uint8_t> payload) {
  Result<json::Value> root = json::parse(as_text(payload), MAX_FRAME_JSON_DEPTH);
  if (!root.ok()) return std::move(root).take_error();
  WorkerVocabularyFrame frame;
  // Clears before filling so the list holds only this array's entries, and stops at the first
  // person that fails, returning that error.
  const json::FieldReader read_people = [&frame](const json::Value& v) -> Status {
    Result<json::Array> array = v.to_array();
    if (!array.ok()) return std::move(array).take_error();
    frame.people.clear();
    for (const json::Value& element : *array) {
      markdown::EntityRef person;
      PELLORA_RETURN_IF_ERROR(read_entity_ref(element, &person));
      frame.people.push_back(std::move(person));
    }
    return Status();
  };
  PELLORA_RETURN_IF_ERROR(json::read_record(
      *root, "WorkerVocabularyFrame",
      {{"correction_revision", json::Presence::kRequired, json::into(&frame.correction_revision)},
       {"people", json::Presence::kRequired, read_people}}));
  return frame;
}

}  // namespace pellora::graph_worker
