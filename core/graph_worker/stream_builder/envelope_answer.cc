/*
 * Checks that an envelope from the graph worker answers the request that was sent, by its schema
 * version, nonce and manifest digest, and returns the raw "response" text. is_byte_array compares
 * each digest or nonce array element by element.
 */
#include "core/graph_worker/stream_builder/envelope_answer.h"

#include <optional>
#include <string_view>

#include "json/value.h"

namespace pellora::tools {
namespace {

// True when `value` is an array of exactly the given bytes.
bool is_byte_array(const json::Value& value, std::span<const uint8_t> bytes) {
  auto array = value.to_array();
  if (!array.ok()) return false;
  size_t i = 0;
  for (const json::Value& element : *array) {
    auto number = element.to_u64(255);
    // The length check comes before the index, so an array longer than bytes fails on its first
    // extra element. A shorter one fails the final count.
    if (!number.ok() || i == bytes.size() || *number != bytes[i]) return false;
    ++i;
  }
  return i == bytes.size();
}

}  // namespace

Result<std::string> envelope_answer(std::span<const uint8_t> envelope, const RequestNonce& request_nonce,
                                    const Sha256Digest& manifest_sha256) {
  const std::string_view text(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  auto document = json::parse(text, 256);
  if (!document.ok()) return make_error("the envelope is not JSON: " + document.error());
  auto members = document->to_object();
  if (!members.ok()) return make_error("the envelope is not an object");
  bool schema = false, nonce = false, manifest = false;
  std::optional<std::string_view> response;
  // Each matching key overwrites its flag, so a later duplicate decides: a second schema_version
  // of 3 undoes a first of 2. Unknown keys are ignored.
  for (const json::Member& member : *members) {
    auto key = member.key.to_text();
    if (!key.ok()) return make_error("the envelope has a malformed key");
    if (*key == "schema_version") {
      auto version = member.value.to_u64();
      schema = version.ok() && *version == 2;
    } else if (*key == "request_nonce") {
      nonce = is_byte_array(member.value, request_nonce);
    } else if (*key == "manifest_sha256") {
      manifest = is_byte_array(member.value, manifest_sha256);
    } else if (*key == "response") {
      response = member.value.raw();
    }
  }
  // The checks run in this order, so an envelope wrong in several ways names only the first fault.
  if (!schema) return make_error("the envelope's schema version is not 2");
  if (!nonce) return make_error("the envelope does not repeat the request nonce");
  if (!manifest) return make_error("the envelope does not repeat the manifest digest");
  if (!response) return make_error("the envelope carries no response");
  // response is only a view, so it is copied into the returned string.
  return std::string(*response);
}

}  // namespace pellora::tools
