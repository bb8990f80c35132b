// Asserts: the graph worker body answers notes made from the input with JSON or one of its refusals.
//
// In full: the graph worker body, run on notes made from the input, answers an envelope that parses as JSON or one
// of the processor's refusal texts. The input becomes a few notes (with an optional vocabulary and speaker
// corrections) inside a valid stream whose digests and manifest are computed here, so every run reaches the index
// rebuild and a projection. It runs on the caller's thread alone (the stream target compares the threaded answers).
//
// Input: pieces separated by the byte 0x1E.
//   piece 0  the request: a JSON value when it starts with "{" or "[", otherwise byte 0 picks the
//            operation, byte 1 the limit (255 asks for one past the largest) and the rest is the
//            selector;
//   "V\n..." the Vocabulary frame's JSON;
//   "C\n..." speaker corrections of the note before it, one "label<TAB>name" per line;
//   anything else is a note's whole text (invalid UTF-8 replaced by "?"), up to MAX_NOTES notes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/testing/stream_frames.h"
#include "json/value.h"

namespace {

using namespace pellora::graph_worker::testing;

constexpr size_t MAX_NOTES = 8;
constexpr char PIECE_SEPARATOR = '\x1e';

constexpr std::string_view OPERATIONS[] = {
    "rebuild_stats", "people", "relationship_map", "relationship_context",
    "person_profile", "commitments", "losing_touch", "parakeet_boost_phrases",
};

// Refusals the processor may give for a valid stream: the stream's own checks (the request and the
// vocabulary come from the input), the engine's errors and the envelope writer's.
constexpr std::string_view REFUSAL_PREFIXES[] = {
    "policy graph ", "SQLite error: ", "IO error: ",
    "graph worker response could not be serialized", "graph worker response exceeded its byte budget",
};

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\u00";
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const pellora::Utf8Char ch = pellora::decode_utf8_char(text, i);
    if (ch.code_point < 0) {
      out += '?';
    } else {
      out.append(text.substr(i, ch.length));
    }
    i += ch.length;
  }
  return out;
}

std::string request_of(std::string_view piece) {
  if (!piece.empty() && (piece.front() == '{' || piece.front() == '[')) return std::string(piece);
  const size_t index = piece.empty() ? 0 : static_cast<unsigned char>(piece[0]) % std::size(OPERATIONS);
  const unsigned limit_byte = piece.size() > 1 ? static_cast<unsigned char>(piece[1]) : 10;
  const std::string limit = limit_byte == 255 ? "10001" : std::to_string(limit_byte);
  const std::string selector = json_text(valid_utf8(piece.size() > 2 ? piece.substr(2) : ""));
  std::string request = "{\"operation\":\"" + std::string(OPERATIONS[index]) + "\"";
  switch (index) {
    case 0:
      break;
    case 1:
      request += ",\"limit\":" + limit + ",\"include_commitments\":" + (limit_byte & 1 ? "true" : "false") +
                 ",\"include_stats\":" + (limit_byte & 2 ? "true" : "false");
      break;
    case 4:
      request += ",\"selector\":" + selector;
      break;
    case 5:
      if (piece.size() > 2) request += ",\"selector\":" + selector;
      request += ",\"limit\":" + limit;
      break;
    default:
      request += ",\"limit\":" + limit;
  }
  return request + "}";
}

void add_corrections(std::string_view piece, SourceSpec& note) {
  while (!piece.empty()) {
    const size_t end = piece.find('\n');
    const std::string_view line = piece.substr(0, end);
    piece = end == std::string_view::npos ? std::string_view() : piece.substr(end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    note.corrections.push_back({valid_utf8(line.substr(0, tab)), valid_utf8(line.substr(tab + 1))});
  }
}

bool is_refusal(std::string_view message) {
  for (std::string_view prefix : REFUSAL_PREFIXES) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// Each run builds and drops a whole index: megabytes allocated and freed. Under the sanitizer's default
// quarantine of 256 MiB almost every allocation then lands on fresh pages, and the page faults alone held
// the target to a few runs a second. A quarantine of 16 MiB still holds many runs' worth of freed memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = input.find(PIECE_SEPARATOR, start);
    pieces.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::string vocabulary = R"({"correction_revision":"","people":[]})";
  std::vector<SourceSpec> notes;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.starts_with("V\n")) {
      vocabulary = std::string(piece.substr(2));
    } else if (piece.starts_with("C\n")) {
      if (!notes.empty()) add_corrections(piece.substr(2), notes.back());
    } else if (notes.size() < MAX_NOTES) {
      notes.push_back({.identifier = "/__pellora_graph_source/notes/" + std::to_string(notes.size()) + ".md",
                       .content = valid_utf8(piece)});
    }
  }

  std::vector<Frame> frames = {Frame{1, bytes_of(request_json(2, request_of(pieces[0])))},
                               Frame{2, bytes_of(vocabulary)}};
  for (const SourceSpec& note : notes) frames.push_back(source_frame(note));
  const Bytes stream = build_stream(frames);

  pellora::Result<std::vector<uint8_t>> answer =
      pellora::graph_worker::process_policy_graph_stream_with_workers(stream, 0);
  if (answer.ok()) {
    const std::string_view envelope(reinterpret_cast<const char*>(answer->data()), answer->size());
    if (!pellora::json::parse(envelope, 512).ok()) std::abort();
  } else if (!is_refusal(answer.error())) {
    std::abort();
  }
  return 0;
}
