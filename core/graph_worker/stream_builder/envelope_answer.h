// The application's check of the graph worker's answer: the response envelope must repeat the request
// nonce and the manifest digest of the stream that was sent, or it answers some other request.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "core/graph_worker/stream_builder/stream_builder.h"

namespace pellora::tools {

// The envelope's "response" JSON text, once the envelope is shown to answer this very request: a JSON
// object with "schema_version" 2 and the request nonce and manifest digest that were sent as arrays of
// their bytes. Fails with a sentence naming what is missing or wrong.
Result<std::string> envelope_answer(std::span<const uint8_t> envelope, const RequestNonce& request_nonce,
                                    const Sha256Digest& manifest_sha256);

// The same for a stream that was built whole.
inline Result<std::string> envelope_answer(std::span<const uint8_t> envelope, const BuiltStream& sent) {
  return envelope_answer(envelope, sent.request_nonce, sent.manifest_sha256);
}

}  // namespace pellora::tools
