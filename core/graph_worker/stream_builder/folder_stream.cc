#include "core/graph_worker/stream_builder/folder_stream.h"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "core/graph_worker/stream_builder/note_checks.h"
#include "base/descriptor.h"
#include "base/input_file.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/worker_frames.h"

namespace pellora::tools {

namespace {

using graph_worker::PolicyGraphFrameKind;

// Notes read ahead of the one being written hold at most this much (a larger note is read when its
// turn comes, alone), on at most this many threads: some fifty notes of a usual size, enough to keep
// the socket fed, and little beside the worker's own memory.
constexpr uint64_t READ_AHEAD_BYTES = uint64_t{1} << 20;
constexpr unsigned MAX_READ_THREADS = 4;
// A reader's buffer is kept for the next note unless it grew past this.
constexpr size_t KEPT_BUFFER_BYTES = size_t{1} << 20;

bool ends_note_name(std::string_view name) { return name.size() > 3 && name.substr(name.size() - 3) == ".md"; }

// Lists `relative` below `root` into `notes`; an unreadable folder fails the listing.
Status list_folder(const std::string& root, const std::string& relative, std::vector<ListedNote>& notes) {
  const std::string here = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(here.c_str());
  if (dir == nullptr) return make_error("cannot list " + here + ": " + std::strerror(errno));
  std::vector<std::string> folders;
  Status status = Status::success();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) status = make_error("cannot list " + here + ": " + std::strerror(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string child = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    // A folder is entered without a look of its own; a link to one is not followed.
    if (entry->d_type == DT_DIR) {
      folders.push_back(child);
      continue;
    }
    const bool note = ends_note_name(name);
    if (!note && entry->d_type != DT_UNKNOWN) continue;
    struct stat info {};
    const std::string path = root + "/" + child;
    // A note that cannot be looked at (a dangling link, a folder not to be entered) is named, never
    // left out of the stream without a word.
    if (::stat(path.c_str(), &info) != 0) {
      if (!note) continue;
      status = make_error("cannot look at " + path + ": " + std::strerror(errno));
      break;
    }
    if (S_ISDIR(info.st_mode)) {
      // Entered only when it is a folder itself, not a link to one.
      struct stat own {};
      if (entry->d_type == DT_UNKNOWN && ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
        folders.push_back(child);
      }
      continue;
    }
    if (!note) continue;
    if (Status kind = check_regular_file_kind(path, info); !kind.ok()) {
      status = std::move(kind);
      break;
    }
    notes.push_back(ListedNote{source_identifier_for(child), path, static_cast<uint64_t>(info.st_size)});
  }
  ::closedir(dir);
  PELLORA_RETURN_IF_ERROR(status);
  for (const std::string& folder : folders) PELLORA_RETURN_IF_ERROR(list_folder(root, folder, notes));
  return Status::success();
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The payload of a note's Source frame but for its content.
uint64_t source_payload_overhead(const ListedNote& note, const std::vector<graph::SpeakerCorrection>& corrections) {
  uint64_t bytes = 4 + note.identifier.size() + 32 + 8 + 4;
  for (const graph::SpeakerCorrection& c : corrections) bytes += 8 + c.speaker_label.size() + c.speaker_name.size();
  return bytes;
}

// The payload of a note's Source frame with `content_bytes` of content, or the frame budget's refusal.
Result<uint64_t> source_payload(const ListedNote& note, const std::vector<graph::SpeakerCorrection>& corrections,
                                uint64_t content_bytes) {
  const uint64_t payload = source_payload_overhead(note, corrections) + content_bytes;
  if (payload > graph_worker::MAX_SOURCE_FRAME_BYTES) {
    return make_error("note and its corrections exceed the 32 MiB frame budget: " + note.identifier);
  }
  return payload;
}

// Adds a frame of `payload` bytes to the stream's running size, refused past the request cap.
Status add_frame(uint64_t& total, uint64_t payload) {
  total += graph_worker::FRAME_HEADER_BYTES + payload;
  if (total > graph_worker::MAX_POLICY_GRAPH_INPUT_BYTES) return make_error("the notes exceed the 112 MiB request cap");
  return Status::success();
}

const std::vector<graph::SpeakerCorrection>& corrections_of(const CorrectionsByNote& all, const std::string& note) {
  static const std::vector<graph::SpeakerCorrection> none;
  auto found = all.find(note);
  return found == all.end() ? none : found->second;
}

// Puts the stream into chunks of a fixed size, feeding the manifest digest every byte between the
// magic and the End frame.
class ChunkWriter {
 public:
  ChunkWriter(size_t chunk_bytes, const StreamChunkSink& sink) : chunk_bytes_(chunk_bytes), sink_(sink) {
    chunk_.reserve(chunk_bytes_);
  }

  Status put(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), chunk_bytes_ - chunk_.size());
      chunk_.insert(chunk_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      written_ += n;
      if (written_ > graph_worker::MAX_POLICY_GRAPH_INPUT_BYTES) {
        return make_error("the notes exceed the 112 MiB request cap");
      }
      if (chunk_.size() == chunk_bytes_) PELLORA_RETURN_IF_ERROR(flush());
    }
    return Status::success();
  }
  Status put_u32(uint32_t value) {
    uint8_t le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
    return put(le);
  }
  Status put_u64(uint64_t value) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
    return put(le);
  }
  Status put_text(std::string_view text) {
    PELLORA_RETURN_IF_ERROR(put_u32(static_cast<uint32_t>(text.size())));
    return put(bytes_of(text));
  }
  Status put_header(uint8_t kind, uint64_t payload_length) {
    const uint8_t head[4] = {kind, 0, 0, 0};
    PELLORA_RETURN_IF_ERROR(put(head));
    return put_u64(payload_length);
  }
  // The magic is written before the digest starts, whatever chunks it went out in.
  void start_manifest() {
    hashed_ = chunk_.size();
    hashing_ = true;
  }

  // Closes the digest, writes the End frame and sends the last chunk.
  Result<Sha256Digest> finish(uint32_t source_count) {
    if (hashing_) manifest_.update(std::span(chunk_).subspan(hashed_));
    hashed_ = chunk_.size();
    hashing_ = false;
    const std::optional<Sha256Digest> manifest = manifest_.finish();
    if (!manifest) throw std::bad_alloc();
    PELLORA_RETURN_IF_ERROR(put_header(graph_worker::END_FRAME_KIND, graph_worker::END_FRAME_BYTES));
    PELLORA_RETURN_IF_ERROR(put_u32(source_count));
    PELLORA_RETURN_IF_ERROR(put(*manifest));
    if (!chunk_.empty()) PELLORA_RETURN_IF_ERROR(flush());
    return *manifest;
  }

  uint64_t written() const { return written_; }

 private:
  Status flush() {
    if (hashing_) manifest_.update(std::span(chunk_).subspan(hashed_));
    hashed_ = 0;
    PELLORA_RETURN_IF_ERROR(sink_(chunk_));
    chunk_.clear();
    // A sink that took the bytes over left no room behind.
    if (chunk_.capacity() < chunk_bytes_) chunk_.reserve(chunk_bytes_);
    return Status::success();
  }

  const size_t chunk_bytes_;
  const StreamChunkSink& sink_;
  std::vector<uint8_t> chunk_;
  size_t hashed_ = 0;  // bytes at the chunk's start that the digest has had, or must not have
  bool hashing_ = false;
  uint64_t written_ = 0;
  Sha256 manifest_;
};

}  // namespace

Result<std::vector<ListedNote>> list_notes_folder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return make_error("not a folder: " + folder);
  std::vector<ListedNote> notes;
  PELLORA_RETURN_IF_ERROR(list_folder(folder, "", notes));
  if (notes.size() > graph_worker::MAX_POLICY_GRAPH_SOURCES) {
    return make_error("more than 4,096 notes in " + folder + " (" + std::to_string(notes.size()) +
                      "): a request carries at most 4,096");
  }
  std::sort(notes.begin(), notes.end(),
            [](const ListedNote& a, const ListedNote& b) { return a.identifier < b.identifier; });
  const size_t root = folder.size() + 1;
  for (const ListedNote& note : notes) {
    const std::string relative = note.path.substr(root);
    if (!graph_worker::validate_source_identifier(note.identifier)) {
      return make_error("a note must sit in a subfolder and its path may hold no backslash: " + relative);
    }
    if (note.size > graph_worker::MAX_SOURCE_CONTENT_BYTES) return make_error("note is larger than 16 MiB: " + relative);
  }
  return notes;
}

// Reads the notes in order a few ahead of their consumer, each on one of a few threads; hashes each
// when asked. A note's failure (unreadable, too large, not UTF-8) waits in its place, so the first
// failing note in stream order is the one reported, whatever the threads did.
struct FolderStream::Reader {
  // A note's bytes, in a buffer that is never zero-filled (the read writes every byte that is kept).
  struct Bytes {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
    void ensure(size_t wanted) {
      if (wanted <= capacity) return;
      std::unique_ptr<char[]> grown(new char[wanted]);
      if (size > 0) std::memcpy(grown.get(), data.get(), size);
      data = std::move(grown);
      capacity = wanted;
    }
  };
  struct Note {
    bool ready = false;
    Status status = Status::success();
    Bytes content;
    Sha256Digest digest{};
    uint64_t charged = 0;  // what the note counts against the read-ahead: its listed size, then its read one
  };

  Reader(const std::vector<ListedNote>& listed, bool hash) : notes_(listed), hash_(hash), slots_(listed.size()) {
    cpu_set_t usable;
    const unsigned cores =
        sched_getaffinity(0, sizeof usable, &usable) == 0 ? static_cast<unsigned>(CPU_COUNT(&usable)) : 1;
    const unsigned count = static_cast<unsigned>(std::min<size_t>(
        {MAX_READ_THREADS, static_cast<size_t>(cores > 2 ? cores - 2 : 1), std::max<size_t>(listed.size(), 1)}));
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break;  // fewer threads, or none: next() reads on the caller's
      }
    }
  }

  ~Reader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Note `index` (the one after the last asked for), once read. Valid until the next call.
  Note& next(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (index > 0) release(index - 1);
    consumed_ = index;
    changed_.notify_all();
    if (threads_.empty() && claimed_ == index) {
      claimed_ = index + 1;
      lock.unlock();
      read(index, slots_[index]);
      slots_[index].ready = true;
      return slots_[index];
    }
    changed_.wait(lock, [&] { return slots_[index].ready; });
    return slots_[index];
  }

  // Lets the last note go.
  void done(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count > 0) release(count - 1);
  }

 private:
  void release(size_t index) {
    Note& note = slots_[index];
    ahead_ -= std::exchange(note.charged, 0);
    note.content.size = 0;
    if (note.content.capacity <= KEPT_BUFFER_BYTES) spare_.push_back(std::move(note.content));
    note.content = Bytes();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        return stopping_ || claimed_ == notes_.size() || claimed_ == consumed_ ||
               ahead_ + notes_[claimed_].size <= READ_AHEAD_BYTES;
      });
      if (stopping_ || claimed_ == notes_.size()) return;
      const size_t index = claimed_++;
      Note& note = slots_[index];
      note.charged = notes_[index].size;
      ahead_ += note.charged;
      if (!spare_.empty()) {
        note.content = std::move(spare_.back());
        spare_.pop_back();
      }
      lock.unlock();
      read(index, note);
      lock.lock();
      // A note that grew since it was listed (or a file that says 0 and holds more) counts as read.
      ahead_ = ahead_ - note.charged + note.content.size;
      note.charged = note.content.size;
      note.ready = true;
      changed_.notify_all();
    }
  }

  void read(size_t index, Note& note) {
    try {
      note.status = read_note(notes_[index], note.content);
      if (note.status.ok() && hash_) note.digest = sha256_or_throw(bytes_of(note.content.view()));
    } catch (const std::bad_alloc&) {
      try {
        note.status = make_error("no memory to read " + notes_[index].path);
      } catch (const std::bad_alloc&) {
        note.status = make_error("out of memory");  // short enough to need no memory of its own
      }
    }
  }

  static Status read_note(const ListedNote& listed, Bytes& content) {
    struct stat info {};
    Result<Descriptor> opened = open_regular_file(listed.path, &info);
    if (!opened.ok()) return std::move(opened).take_error();
    const Descriptor file = std::move(*opened);
    // One byte past the size looked at, to see a note that grew since.
    content.size = 0;
    content.ensure(std::min<uint64_t>(listed.size, graph_worker::MAX_SOURCE_CONTENT_BYTES) + 1);
    for (;;) {
      if (content.size == content.capacity) {
        if (content.size > graph_worker::MAX_SOURCE_CONTENT_BYTES) {
          return make_error("note is larger than 16 MiB: " + listed.path);
        }
        content.ensure(std::min<size_t>(content.size * 2, graph_worker::MAX_SOURCE_CONTENT_BYTES + 1));
      }
      const ssize_t n = ::read(file.get(), content.data.get() + content.size, content.capacity - content.size);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error("cannot read " + listed.path + ": " + std::strerror(errno));
      }
      content.size += static_cast<size_t>(n);
    }
    if (!is_valid_utf8(content.view())) return make_error("note " + listed.path + " is not UTF-8 text");
    return Status::success();
  }

  const std::vector<ListedNote>& notes_;
  const bool hash_;
  std::vector<Note> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t claimed_ = 0;   // the next note a thread takes
  size_t consumed_ = 0;  // the note the consumer waits for or holds
  uint64_t ahead_ = 0;   // what the notes claimed and not yet let go are charged
  bool stopping_ = false;
  std::vector<Bytes> spare_;
  std::vector<std::thread> threads_;
};

FolderStream::~FolderStream() = default;

Result<std::unique_ptr<FolderStream>> FolderStream::open(FolderStreamSpec plan) {
  if (plan.notes.size() > graph_worker::MAX_POLICY_GRAPH_SOURCES) return make_error("more than 4,096 notes");
  std::unique_ptr<FolderStream> stream(new FolderStream());
  auto request = checked_request_frame_json(plan.request_json, plan.request_nonce);
  if (!request.ok()) return std::move(request).take_error();
  stream->request_frame_ = std::move(*request);
  stream->vocabulary_ = plan.vocabulary_json.value_or(R"({"correction_revision":"","people":[]})");
  if (stream->vocabulary_.size() > graph_worker::MAX_VOCABULARY_FRAME_BYTES) {
    return make_error("the vocabulary is larger than 16 MiB");
  }
  auto vocabulary = graph_worker::read_vocabulary_frame(bytes_of(stream->vocabulary_));
  if (!vocabulary.ok()) return make_error("the vocabulary is not a vocabulary frame: " + vocabulary.error());

  std::set<std::string_view> identifiers;
  for (const ListedNote& note : plan.notes) {
    if (!identifiers.insert(note.identifier).second) return make_error("note sent twice: " + note.identifier);
  }
  for (const auto& [identifier, corrections] : plan.corrections) {
    if (!identifiers.count(identifier)) return make_error("corrections name a note that is not sent: " + identifier);
  }
  stream->bytes_beside_notes_ = graph_worker::POLICY_GRAPH_STREAM_MAGIC.size() +
                                2 * graph_worker::FRAME_HEADER_BYTES + stream->request_frame_.size() +
                                stream->vocabulary_.size() + graph_worker::FRAME_HEADER_BYTES +
                                graph_worker::END_FRAME_BYTES;
  // Known from the sizes alone: refused before a note is read.
  uint64_t total = stream->bytes_beside_notes_;
  for (const ListedNote& note : plan.notes) {
    PELLORA_RETURN_IF_ERROR(check_note_identifier(note.identifier));
    if (note.size > graph_worker::MAX_SOURCE_CONTENT_BYTES) return make_error("note is larger than 16 MiB: " + note.path);
    const auto& corrections = corrections_of(plan.corrections, note.identifier);
    PELLORA_RETURN_IF_ERROR(check_note_corrections(note.identifier, corrections));
    const Result<uint64_t> payload = source_payload(note, corrections, note.size);
    if (!payload.ok()) return make_error(payload.error());
    PELLORA_RETURN_IF_ERROR(add_frame(total, *payload));
  }
  stream->plan_ = std::move(plan);
  stream->reader_ = std::make_unique<Reader>(stream->plan_.notes, /*hash=*/true);
  return stream;
}

Status FolderStream::check_notes() {
  // One pass reads ahead at a time: the stream's readers start again once the check is done.
  if (!reader_) return make_error("the stream was written already");
  reader_.reset();
  {
    // The sizes read, not those listed: a note may have grown since, or be a file that says 0.
    Reader check(plan_.notes, /*hash=*/false);
    uint64_t total = bytes_beside_notes_;
    for (size_t i = 0; i < plan_.notes.size(); ++i) {
      const Reader::Note& note = check.next(i);
      PELLORA_RETURN_IF_ERROR(note.status);
      const ListedNote& listed = plan_.notes[i];
      const Result<uint64_t> payload =
          source_payload(listed, corrections_of(plan_.corrections, listed.identifier), note.content.size);
      if (!payload.ok()) return make_error(payload.error());
      PELLORA_RETURN_IF_ERROR(add_frame(total, *payload));
    }
    check.done(plan_.notes.size());
  }
  reader_ = std::make_unique<Reader>(plan_.notes, /*hash=*/true);
  return Status::success();
}

Result<WrittenStream> FolderStream::write(size_t chunk_bytes, const StreamChunkSink& sink) {
  if (!reader_) return make_error("the stream was written already");
  ChunkWriter out(chunk_bytes, sink);
  PELLORA_RETURN_IF_ERROR(out.put(graph_worker::POLICY_GRAPH_STREAM_MAGIC));
  out.start_manifest();
  PELLORA_RETURN_IF_ERROR(out.put_header(static_cast<uint8_t>(PolicyGraphFrameKind::Request), request_frame_.size()));
  PELLORA_RETURN_IF_ERROR(out.put(bytes_of(request_frame_)));
  PELLORA_RETURN_IF_ERROR(out.put_header(static_cast<uint8_t>(PolicyGraphFrameKind::Vocabulary), vocabulary_.size()));
  PELLORA_RETURN_IF_ERROR(out.put(bytes_of(vocabulary_)));
  for (size_t i = 0; i < plan_.notes.size(); ++i) {
    const ListedNote& listed = plan_.notes[i];
    Reader::Note& note = reader_->next(i);
    PELLORA_RETURN_IF_ERROR(note.status);
    const auto& corrections = corrections_of(plan_.corrections, listed.identifier);
    const std::string_view content = note.content.view();
    const Result<uint64_t> payload = source_payload(listed, corrections, content.size());
    if (!payload.ok()) return make_error(payload.error());
    PELLORA_RETURN_IF_ERROR(out.put_header(static_cast<uint8_t>(PolicyGraphFrameKind::Source), *payload));
    PELLORA_RETURN_IF_ERROR(out.put_text(listed.identifier));
    PELLORA_RETURN_IF_ERROR(out.put(note.digest));
    PELLORA_RETURN_IF_ERROR(out.put_u64(content.size()));
    PELLORA_RETURN_IF_ERROR(out.put_u32(static_cast<uint32_t>(corrections.size())));
    PELLORA_RETURN_IF_ERROR(out.put(bytes_of(content)));
    for (const graph::SpeakerCorrection& c : corrections) {
      PELLORA_RETURN_IF_ERROR(out.put_text(c.speaker_label));
      PELLORA_RETURN_IF_ERROR(out.put_text(c.speaker_name));
    }
  }
  reader_->done(plan_.notes.size());
  reader_.reset();
  auto manifest = out.finish(static_cast<uint32_t>(plan_.notes.size()));
  if (!manifest.ok()) return std::move(manifest).take_error();
  return WrittenStream{.request_nonce = plan_.request_nonce, .manifest_sha256 = *manifest, .bytes = out.written()};
}

}  // namespace pellora::tools
