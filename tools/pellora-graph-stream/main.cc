// pellora-graph-stream: writes the policy graph stream for a folder of notes to standard output.
//
//   pellora-graph-stream --notes DIR --request JSON [--vocabulary FILE] [--corrections FILE] [--nonce HEX]
//
// Every ".md" file below DIR is one note, identified by "/__pellora_graph_source/" and its path below
// DIR; notes go in identifier order. JSON is the projection request, for instance
// '{"operation":"people","limit":10,"include_commitments":true,"include_stats":false}'. The vocabulary
// file holds the vocabulary frame's JSON; the corrections file maps note identifiers to lists of
// {"speaker_label", "speaker_name"}. The request nonce is random unless given as 32 hex digits.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>
#include <map>
#include <string>

#include "base/usage.h"
#include "core/graph_worker/stream_builder/cli_options.h"
#include "core/graph_worker/stream_builder/folder_stream.h"
#include "core/graph_worker/stream_builder/stream_builder.h"

namespace {

constexpr const char* USAGE =
    "usage: pellora-graph-stream --notes DIR --request JSON [--vocabulary FILE] [--corrections FILE] "
    "[--nonce HEX]\n";

// The stream goes out in pieces of this size as it is made.
constexpr size_t OUTPUT_CHUNK_BYTES = size_t{1} << 18;

int fail(const std::string& message) {
  std::fprintf(stderr, "pellora-graph-stream: %s\n", message.c_str());
  return 1;
}

int run(int argc, char** argv) {
  using namespace pellora::tools;
  if (pellora::asks_for_help(argc, argv)) return pellora::print_usage((std::string(USAGE) + corpus_limits_help() + request_help()).c_str());
  auto options = parse_cli_options(argc, argv, {"notes", "request", "vocabulary", "corrections", "nonce"});
  if (!options.ok() || !options->count("notes") || !options->count("request")) {
    if (!options.ok()) std::fprintf(stderr, "pellora-graph-stream: %s\n", options.error().c_str());
    std::fputs(USAGE, stderr);
    return 2;
  }
  if (pellora::Status request = check_projection_request_json(options->at("request")); !request.ok()) {
    return fail(request.error() + " (--help lists the requests)");
  }
  auto plan = folder_stream_spec_from_options(*options);
  if (!plan.ok()) return fail(plan.error());
  auto stream = FolderStream::open(std::move(*plan));
  if (!stream.ok()) return fail(stream.error());
  // Every note is read and checked once before the first byte goes out, so that a note that fails
  // leaves no partial stream for a reader down the pipe to stumble on: the output is then empty.
  if (pellora::Status notes = (*stream)->check_notes(); !notes.ok()) return fail(notes.error());
  // Standard output that takes no more is said once, by write_answer, with its own status.
  int output_status = 0;
  auto written = (*stream)->write(OUTPUT_CHUNK_BYTES, [&](std::vector<uint8_t>& chunk) -> pellora::Status {
    output_status = pellora::write_answer(
        "pellora-graph-stream", std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    if (output_status != 0) return pellora::make_error("standard output takes no more");
    return pellora::Status::success();
  });
  if (output_status != 0) return output_status;
  if (!written.ok()) return fail(written.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return pellora::run_main("pellora-graph-stream", argc, argv, run); }
