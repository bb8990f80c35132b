// Constants of the policy graph stream, the graph worker's request bytes:
//
//   magic (8 bytes) | frame | frame | ... | End frame
//   frame = kind (1) | reserved zeros (3) | payload length (u64 LE) | payload
//
// Frames come in one fixed order: one Request, one Vocabulary, 0 to 4,096 Source, one End.
// All integers are unsigned little-endian. The reader is policy_graph_stream.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellora::graph_worker {

// "PGRPHV2" followed by one zero byte.
inline constexpr std::array<uint8_t, 8> POLICY_GRAPH_STREAM_MAGIC = {'P', 'G', 'R', 'P', 'H', 'V', '2', 0};

// The whole stream, and the request cap of the worker's service shell (0x7000000).
inline constexpr uint64_t MAX_POLICY_GRAPH_INPUT_BYTES = 117'440'512;

inline constexpr size_t FRAME_HEADER_BYTES = 12;

enum class PolicyGraphFrameKind : uint8_t {
  Request = 1,
  Vocabulary = 2,
  Source = 3,
  End = 255,
};
inline constexpr uint8_t END_FRAME_KIND = 255;

// Largest payload accepted per kind.
inline constexpr uint64_t MAX_REQUEST_FRAME_BYTES = 262'144;
inline constexpr uint64_t MAX_VOCABULARY_FRAME_BYTES = 16'777'216;
inline constexpr uint64_t MAX_SOURCE_FRAME_BYTES = 33'554'432;
inline constexpr uint64_t END_FRAME_BYTES = 36;

// Budgets indexed by (kind + 1) mod 256: End, unknown, Request, Vocabulary, Source. The kind is
// checked before the table is consulted, so the unknown entry is never read.
inline constexpr std::array<uint64_t, 5> FRAME_PAYLOAD_BUDGETS = {
    END_FRAME_BYTES, 0, MAX_REQUEST_FRAME_BYTES, MAX_VOCABULARY_FRAME_BYTES, MAX_SOURCE_FRAME_BYTES};

inline constexpr size_t MAX_POLICY_GRAPH_SOURCES = 4'096;

// Source frame payload:
//   identifier length (u32) | identifier | content SHA-256 (32) | content length (u64) |
//   correction count (u32) | content | corrections
//   correction = label length (u32) | label | name length (u32) | name
// The correction count precedes the content although the corrections follow it.
inline constexpr uint32_t MAX_SOURCE_TEXT_FIELD_BYTES = 65'536;
inline constexpr uint64_t MAX_SOURCE_CONTENT_BYTES = 16'777'216;
inline constexpr uint32_t MAX_SOURCE_CORRECTIONS = 10'000;
// However many corrections a frame declares, no more than this is reserved ahead of reading them.
inline constexpr size_t SOURCE_CORRECTION_PRESIZE = 256;

// Every source identifier is "/" + this root + "/" + two or more components.
inline constexpr std::string_view POLICY_GRAPH_SOURCE_ROOT = "__pellora_graph_source";

// The only schema of the Request frame this worker speaks; also written into every response.
inline constexpr uint32_t WORKER_SCHEMA_VERSION = 2;

// End frame payload: source count (u32) | manifest SHA-256 (32).
inline constexpr size_t MANIFEST_SOURCE_COUNT_BYTES = 4;
inline constexpr size_t MANIFEST_DIGEST_BYTES = 32;

}  // namespace pellora::graph_worker
