#include "core/graph_worker/graph_request_processor.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "core/graph/rebuild/ahead_pool.h"
#include "core/graph/rebuild/held_memory.h"
#include "base/fault_injection.h"
#include "base/sha256.h"
#include "base/sized_thread.h"
#include "core/graph/index/budget.h"
#include "core/graph/projections/run_policy_projection.h"
#include "core/graph/rebuild/source_feed.h"
#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/response_envelope.h"

namespace pellora::graph_worker {

Result<std::vector<uint8_t>> process_policy_graph_stream(std::span<const uint8_t> request) {
  return process_policy_graph_stream_with_workers(request, graph::default_ahead_workers());
}

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// SHA-256 of the frames the manifest covers, on a thread of its own beside the rebuild when asked
// to and a thread can be had; otherwise (or should that thread fail) on the caller's, when needed.
class ManifestDigest {
 public:
  ManifestDigest(std::span<const uint8_t> frames, bool ahead) : frames_(frames) {
    if (ahead) on_thread_ = thread_.start(graph::AHEAD_POOL_STACK_BYTES, [this] { hash_ahead(); });
  }
  ManifestDigest(const ManifestDigest&) = delete;
  ManifestDigest& operator=(const ManifestDigest&) = delete;

  bool on_thread() const { return on_thread_; }

  // True once the digest's own thread has failed: the request's threads then give way to one.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // On the caller's thread.
  Sha256Digest digest() {
    thread_.join();
    if (!hashed_) {
      digest_ = sha256_or_throw(frames_);
      hashed_ = true;
    }
    return digest_;
  }

 private:
  void hash_ahead() {
    const graph::HelperThread helper;
    try {
      maybe_inject_fault(FaultSite::kManifestDigest);
      digest_ = sha256_or_throw(frames_);
      hashed_ = true;
    } catch (...) {
      failed_.store(true, std::memory_order_release);
    }
  }

  std::span<const uint8_t> frames_;
  bool on_thread_ = false;
  bool hashed_ = false;  // read after the join
  std::atomic<bool> failed_{false};
  Sha256Digest digest_{};
  SizedThread thread_;  // last: joined before the rest goes
};

// The notes of a walked stream as the rebuild takes them: views into the request, each content
// checked on the thread that prepares its note. What the rebuild never reached is checked after it.
class WalkedNotes final : public graph::SourceFeed {
 public:
  WalkedNotes(const PolicyGraphFrames& frames, ManifestDigest& manifest)
      : frames_(frames), manifest_(manifest), checks_(frames.contents.size()) {}

  size_t size() const override { return frames_.sources.size(); }
  const graph::PolicyGraphSource& note(size_t index) const override { return frames_.sources[index]; }
  std::string_view content(size_t index) const override { return as_text(frames_.contents[index].bytes); }
  bool admit(size_t index) override {
    // The manifest's thread met an allocation failure: the pool stops and the request starts again
    // on one thread (see AheadPool), rather than run on beside a thread that could not.
    if (manifest_.failed()) throw std::bad_alloc();
    checks_[index] = check_source_content(frames_.contents[index]);
    return !checks_[index]->has_value();
  }
  // Every content passed: the stream passes when its manifest does.
  bool complete() override { return !frames_.verdict_after_contents(manifest_.digest()).has_value(); }

  // The first content that fails its checks, in stream order, checking those the rebuild left on
  // `workers` threads besides the caller's. Call once the rebuild has returned.
  std::optional<Error> first_failed_content(unsigned workers) {
    // Threads only for contents the rebuild left unchecked (it stopped early): usually none.
    const bool all_checked =
        std::all_of(checks_.begin(), checks_.end(), [](const auto& check) { return check.has_value(); });
    graph::AheadPool pool(all_checked ? 0 : workers, graph::AheadLimits{SIZE_MAX, UINT64_MAX},
                          [this](size_t i, unsigned) {
                            if (!checks_[i]) checks_[i] = check_source_content(frames_.contents[i]);
                          });
    for (size_t i = 0; i < checks_.size(); ++i) pool.publish();
    for (size_t i = 0; i < checks_.size(); ++i) {
      pool.wait(i);
      if (*checks_[i]) return std::move(**checks_[i]);
    }
    return std::nullopt;
  }

 private:
  const PolicyGraphFrames& frames_;
  ManifestDigest& manifest_;
  // Per located content: its checks' result once run. Each is written by one thread at a time and
  // read by the caller after the threads that wrote it were joined.
  std::vector<std::optional<std::optional<Error>>> checks_;
};

Error error_text(const graph::GraphError& error) {
  return make_error((error.is_sqlite() ? "SQLite error: " : "IO error: ") + error.message());
}

// The walk of the frames comes first (it is quick); then the rebuild runs on the notes as views
// while the manifest is hashed beside it, each note's content checked just before it is prepared.
// The answer is the stream's first failure when it has one, whatever the rebuild made of its notes,
// and the rebuild's answer otherwise: the same as reading the whole stream before the rebuild.
Result<std::vector<uint8_t>> process(std::span<const uint8_t> request, unsigned workers) {
  PolicyGraphFrames frames = walk_policy_graph_frames(request);
  // The digest's thread counts against the threads allowed.
  ManifestDigest manifest(frames.manifest_frames, frames.complete() && workers > 0);
  WalkedNotes notes(frames, manifest);
  const unsigned helpers = manifest.on_thread() ? workers - 1 : workers;
  std::optional<graph::GraphResult<graph::PolicyProjectionResponse>> answer;
  if (frames.complete()) {
    answer.emplace(graph::run_policy_projection(notes, std::move(frames.vocabulary_frame.people),
                                                std::move(frames.vocabulary_frame.correction_revision),
                                                std::move(frames.request_frame.request), helpers));
  }
  if (std::optional<Error> failed = notes.first_failed_content(helpers)) return std::move(*failed);
  const Sha256Digest digest = frames.declared_manifest ? manifest.digest() : Sha256Digest{};
  if (std::optional<Error> failed = frames.verdict_after_contents(digest)) return std::move(*failed);
  if (!answer->ok()) return error_text(answer->error());
  return write_response_envelope(frames.request_frame.request_nonce, digest, **answer);
}

}  // namespace

Result<std::vector<uint8_t>> process_policy_graph_stream_with_workers(std::span<const uint8_t> request,
                                                                      unsigned workers) {
  if (workers > 0) {
    // Any failure the threads meet (std::bad_alloc above all, as helpers add their memory to the
    // request's) falls back to one thread, which answers as it always does; what the threads held
    // is gone by then.
    try {
      return process(request, workers);
    } catch (...) {
    }
  }
  // Memory that runs out on one thread too (in our code or a library's) refuses the request as the
  // engine refuses any request that exhausts its resources; nothing of it is held any more.
  try {
    return process(request, 0);
  } catch (const std::bad_alloc&) {
    return error_text(graph::corpus_budget_exhausted());
  }
}

}  // namespace pellora::graph_worker
