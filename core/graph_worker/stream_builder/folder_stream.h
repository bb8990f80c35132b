// The policy graph stream of a folder of notes, written as it is read: the folder is listed first
// (one look at each file), everything that can be checked before a note is read is checked, and then
// the notes are read and hashed a few at a time on helper threads while the stream goes out in
// chunks of a fixed size. The stream is never held whole: at most the notes read ahead (1 MiB, or
// the one note being written when it is larger) and one chunk. The bytes are those build_policy_graph_stream writes for the same
// notes, vocabulary, corrections, request and nonce.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/graph_worker/stream_builder/stream_builder.h"

namespace pellora::tools {

// A note found below the folder, not read yet.
struct ListedNote {
  std::string identifier;
  std::string path;  // as the user's folder names it: FOLDER/relative
  uint64_t size = 0;
};

// Every regular file ending in ".md" below `folder` (subfolders included, links to files followed,
// links to folders not), sorted by identifier, each looked at once. Refused before any note is read:
// more than 4,096 notes, a note larger than 16 MiB, or a path that makes no source identifier (a note
// directly in the folder, or one with a backslash).
Result<std::vector<ListedNote>> list_notes_folder(const std::string& folder);

// What a folder's stream is made of.
struct FolderStreamSpec {
  std::string request_json;
  std::optional<std::string> vocabulary_json;  // none sends an empty revision and no people
  std::vector<ListedNote> notes;                // in stream order
  CorrectionsByNote corrections;
  RequestNonce request_nonce{};
};

// What the stream's End frame carries, which the response envelope must repeat.
struct WrittenStream {
  RequestNonce request_nonce{};
  Sha256Digest manifest_sha256{};
  uint64_t bytes = 0;
};

// Receives each chunk of the stream in order, every one full but the last. It may take the vector's
// bytes over (moving from it); a failure stops the stream.
using StreamChunkSink = std::function<Status(std::vector<uint8_t>& chunk)>;

class FolderStream {
 public:
  // Checks everything that does not need a note's text (the request, the vocabulary, the corrections,
  // the notes' count, identifiers and sizes, the whole stream's size) and starts reading the notes
  // ahead on helper threads.
  static Result<std::unique_ptr<FolderStream>> open(FolderStreamSpec plan);
  ~FolderStream();
  FolderStream(const FolderStream&) = delete;
  FolderStream& operator=(const FolderStream&) = delete;

  // Reads every note once more, without keeping it, and fails as write() would on the first note that
  // cannot be read, is larger than 16 MiB or is not UTF-8: for a writer that must not leave a partial
  // stream behind. Call before write(), or not at all.
  Status check_notes();

  // Writes the whole stream in chunks of `chunk_bytes`; once only. A note that fails its checks
  // while it is read stops the stream there, with the note's path in the message.
  Result<WrittenStream> write(size_t chunk_bytes, const StreamChunkSink& sink);

 private:
  struct Reader;
  FolderStream() = default;

  FolderStreamSpec plan_;
  std::string request_frame_;
  std::string vocabulary_;
  uint64_t bytes_beside_notes_ = 0;  // the stream's bytes but for the notes' frames
  std::unique_ptr<Reader> reader_;
};

}  // namespace pellora::tools
