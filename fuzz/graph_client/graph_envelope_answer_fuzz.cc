// Asserts: the client takes an envelope's JSON response only for the nonce and digest it sent.
//
// In full: an envelope the graph client accepts carries a response that is JSON, and the same envelope is refused as
// the answer to a request with another nonce or another manifest digest.
//
// The request sent had the nonce 0, 1, ..., 15 and the manifest digest 100, 101, ..., 131.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/graph_worker/stream_builder/envelope_answer.h"
#include "json/value.h"
#include "fuzz/common/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pellora::tools::BuiltStream;
  BuiltStream sent;
  for (size_t i = 0; i < sent.request_nonce.size(); ++i) sent.request_nonce[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < sent.manifest_sha256.size(); ++i) sent.manifest_sha256[i] = static_cast<uint8_t>(100 + i);
  const std::span<const uint8_t> envelope(data, size);
  auto answer = pellora::tools::envelope_answer(envelope, sent);
  if (!answer.ok()) return 0;
  check(pellora::json::parse(*answer, 256).ok());
  BuiltStream other_nonce = sent;
  other_nonce.request_nonce[size % 16] ^= 0x80;
  check(!pellora::tools::envelope_answer(envelope, other_nonce).ok());
  BuiltStream other_manifest = sent;
  other_manifest.manifest_sha256[size % 32] ^= 0x80;
  check(!pellora::tools::envelope_answer(envelope, other_manifest).ok());
  return 0;
}
