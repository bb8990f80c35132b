// Asserts: a built stream is one the worker's reader accepts, with the same notes, nonce and digest.
//
// In full: the notes folder reads as its ".md" files, each once, sorted by identifier; a stream the builder makes
// from the folder, the request, the vocabulary and the corrections is one the worker's stream reader accepts, with
// the same notes in the same order, the same nonce and the same manifest digest; and the stream the client writes
// in chunks as it reads the folder is that stream, byte for byte.
//
// Input: pieces separated by the byte 0x1E. Piece 0 is the request's JSON; "V\n..." the vocabulary's JSON;
// "C\n..." the corrections document; any other piece is a file of the notes folder, "relative/path\ntext",
// its path of letters, digits, "-", "_", "." and "/" (never "..").
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/stream_builder/folder_stream.h"
#include "core/graph_worker/stream_builder/stream_builder.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_files.h"

namespace {

using namespace pellora;
namespace fs = std::filesystem;

constexpr size_t MAX_FILES = 12;

const fs::path& folder() {
  static const fs::path path = [] {
    return make_scratch_folder("stream-builder-fuzz") / "notes";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  reset_scratch_tree(folder());

  tools::StreamSpec plan;
  for (uint8_t i = 0; i < 16; ++i) plan.request_nonce[i] = static_cast<uint8_t>(i * 17 + 3);
  std::optional<std::string> corrections;
  size_t files = 0;
  const std::vector<ScratchPiece> pieces = scratch_pieces(input);
  for (size_t index = 0; index < pieces.size(); ++index) {
    const ScratchPiece& piece = pieces[index];
    if (index == 0) {
      plan.request_json = std::string(piece.text);
    } else if (piece.text.starts_with("V\n")) {
      plan.vocabulary_json = std::string(piece.contents);
    } else if (piece.text.starts_with("C\n")) {
      corrections = std::string(piece.contents);
    } else if (files < MAX_FILES && plain_relative_path(piece.path, false)) {
      ++files;
      lay_out_scratch_piece(folder(), piece);
    }
  }

  auto notes = tools::read_notes_folder(folder().string());
  if (!notes.ok()) return 0;
  for (size_t i = 0; i < notes->size(); ++i) {
    const std::string& identifier = (*notes)[i].identifier;
    check(identifier.ends_with(".md"));
    if (i > 0) check((*notes)[i - 1].identifier < identifier);
    const std::string relative = identifier.substr(tools::source_identifier_for("").size());
    check(fs::is_regular_file(folder() / relative));
  }
  plan.notes = std::move(*notes);
  if (corrections) {
    auto parsed = tools::parse_corrections(*corrections);
    if (!parsed.ok()) return 0;
    plan.corrections = std::move(*parsed);
  }

  auto built = tools::build_policy_graph_stream(plan);
  if (!built.ok()) return 0;
  check(built->request_nonce == plan.request_nonce);
  auto read = graph_worker::read_policy_graph_stream(built->bytes);
  check(read.ok());
  check(read->manifest_sha256 == built->manifest_sha256);
  check(read->request_frame.request_nonce == plan.request_nonce);
  check(read->sources.size() == plan.notes.size());
  for (size_t i = 0; i < plan.notes.size(); ++i) {
    check(read->sources[i].identifier == plan.notes[i].identifier);
    check(read->sources[i].content == plan.notes[i].content);
  }

  // The client's way, reading the folder as it streams it: the same bytes, in chunks.
  auto listed = tools::list_notes_folder(folder().string());
  check(listed.ok());
  tools::FolderStreamSpec streamed{plan.request_json, plan.vocabulary_json, std::move(*listed), plan.corrections,
                                   plan.request_nonce};
  auto stream = tools::FolderStream::open(std::move(streamed));
  check(stream.ok());
  std::vector<uint8_t> bytes;
  auto written = (*stream)->write(4096, [&](std::vector<uint8_t>& chunk) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return Status::success();
  });
  check(written.ok());
  check(bytes == built->bytes);
  check(written->manifest_sha256 == built->manifest_sha256 && written->bytes == bytes.size());
  return 0;
}
