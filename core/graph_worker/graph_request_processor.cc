#include "core/graph_worker/graph_request_processor.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ahead_pool.h"
#include "base/sized_thread.h"
#include "core/graph/projections/run_policy_projection.h"
#include "core/graph/source_feed.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/response_envelope.h"

namespace pellora::graph_worker {

Result<std::vector<uint8_t>> process_policy_graph_stream(std::span<const uint8_t> request) {
  return process_policy_graph_stream_with_workers(request, default_ahead_workers());
}

namespace {

// The stream read on a thread of its own, handing each note to the rebuild as soon as it has
// passed its checks, so that the notes are indexed while the rest of the stream is still being
// checked. The answer waits for the whole stream: a stream that fails answers with its own
// failure, whatever the rebuild made of the notes before it.
class StreamedNotes final : public graph::SourceFeed, public StreamProgress {
 public:
  // Enough for the rebuild's helpers to work well ahead of its ordered steps.
  static constexpr size_t MAX_NOTES_AHEAD = 256;

  StreamedNotes() : notes_(MAX_POLICY_GRAPH_SOURCES) {}
  ~StreamedNotes() override { reader_.join(); }

  // False when no thread could be started for the reader.
  bool start(std::span<const uint8_t> bytes, unsigned workers) {
    return reader_.start(AHEAD_POOL_STACK_BYTES, [this, bytes, workers] {
      Result<PolicyGraphStreamContents> read = read_policy_graph_stream(bytes, workers, *this);
      std::lock_guard<std::mutex> lock(mutex_);
      result_.emplace(std::move(read));
      changed_.notify_all();
    });
  }

  // Blocks until the request and vocabulary frames are read (true), or the stream has failed before.
  bool wait_header() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return header_ || result_; });
    return header_.has_value();
  }
  WorkerRequestFrame& request() { return header_->first; }
  WorkerVocabularyFrame& vocabulary() { return header_->second; }

  // Blocks until the whole stream is read and checked. Notes are no longer taken from here on.
  Result<PolicyGraphStreamContents> finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishing_ = true;
      changed_.notify_all();
    }
    reader_.join();
    return std::move(*result_);
  }

  // The reader's side.
  void header(const WorkerRequestFrame& request, const WorkerVocabularyFrame& vocabulary) override {
    std::lock_guard<std::mutex> lock(mutex_);
    header_.emplace(request, vocabulary);
    changed_.notify_all();
  }
  // Waits while MAX_NOTES_AHEAD notes are there that the rebuild has not taken yet, so that the
  // notes' copied contents stay a bounded run ahead of the rebuild and the memory they took is used
  // again rather than new memory for every note.
  void note(graph::PolicyGraphSource source) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_ - taken_ < MAX_NOTES_AHEAD || finishing_; });
    notes_[ready_] = std::move(source);
    if (arrived_) arrived_(ready_);
    ++ready_;
    changed_.notify_all();
  }

  size_t ahead() const override { return MAX_NOTES_AHEAD; }

  // The rebuild's side.
  size_t capacity() const override { return notes_.size(); }
  Next wait(size_t index) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The notes before `index` are taken.
    if (index > taken_) {
      const bool reader_waits = ready_ - taken_ >= MAX_NOTES_AHEAD;
      taken_ = index;
      if (reader_waits) changed_.notify_all();
    }
    changed_.wait(lock, [&] { return index < ready_ || result_; });
    if (index < ready_) return Next::kNote;
    return (*result_).ok() ? Next::kEnd : Next::kFailed;
  }
  graph::PolicyGraphSource& note(size_t index) override { return notes_[index]; }
  void watch(std::function<void(size_t)> arrived) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < ready_; ++i) arrived(i);
    arrived_ = std::move(arrived);
  }
  void stop_watching() override {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Room for every note a stream may hold, so that a note stays where it is while the rebuild
  // uses it. Only the reader writes a note, before it counts in `ready_`.
  std::vector<graph::PolicyGraphSource> notes_;
  size_t ready_ = 0;
  size_t taken_ = 0;        // the rebuild has taken the notes before it
  bool finishing_ = false;  // nothing more is taken
  std::optional<std::pair<WorkerRequestFrame, WorkerVocabularyFrame>> header_;
  std::function<void(size_t)> arrived_;
  std::optional<Result<PolicyGraphStreamContents>> result_;
  SizedThread reader_;  // last: joined before the rest goes
};

Result<std::vector<uint8_t>> answer_of(const PolicyGraphStreamContents& stream,
                                       const graph::GraphResult<graph::PolicyProjectionResponse>& answer) {
  if (!answer.ok()) {
    const graph::GraphError& error = answer.error();
    return make_error((error.is_sqlite() ? "SQLite error: " : "IO error: ") + error.message());
  }
  return write_response_envelope(stream.request_frame.request_nonce, stream.manifest_sha256, *answer);
}

}  // namespace

Result<std::vector<uint8_t>> process_policy_graph_stream_with_workers(std::span<const uint8_t> request,
                                                                      unsigned workers) {
  if (workers > 0) {
    StreamedNotes notes;
    if (notes.start(request, workers)) {
      if (!notes.wait_header()) return notes.finish().take_error();
      graph::GraphResult<graph::PolicyProjectionResponse> answer = graph::run_policy_projection(
          notes, std::move(notes.vocabulary().people), std::move(notes.vocabulary().correction_revision),
          std::move(notes.request().request), workers);
      Result<PolicyGraphStreamContents> stream = notes.finish();
      if (!stream.ok()) return std::move(stream).take_error();
      return answer_of(*stream, answer);
    }
  }
  Result<PolicyGraphStreamContents> stream = read_policy_graph_stream(request, workers);
  if (!stream.ok()) return std::move(stream).take_error();
  PolicyGraphStreamContents& contents = *stream;
  const graph::GraphResult<graph::PolicyProjectionResponse> answer = graph::run_policy_projection(
      std::move(contents.sources), std::move(contents.vocabulary_frame.people),
      std::move(contents.vocabulary_frame.correction_revision), std::move(contents.request_frame.request), workers);
  return answer_of(contents, answer);
}

}  // namespace pellora::graph_worker
