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

Result<std::vector<uint8_t>> process_policy_graph_stream(std::span<const uint8_t> request, const LetGoOfPrefix& let_go) {
  return process_policy_graph_stream_with_workers(request, graph::default_ahead_workers(), let_go);
}

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The manifest digest takes the frames a piece at a time and says how far it has got, so that the
// front of the request can go once the digest and the notes in it are done with it.
constexpr size_t MANIFEST_PIECE_BYTES = size_t{1} << 20;
// The front of the request is let go in steps of at least this much: one call per large page.
constexpr size_t LET_GO_STEP_BYTES = size_t{2} << 20;

// SHA-256 of the frames the manifest covers, on a thread of its own beside the rebuild when asked
// to and a thread can be had; otherwise (or for what that thread left, should it fail) on the
// caller's, as far as the caller needs it.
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

  // How many bytes from the frames' start are hashed: on the digest's own thread, as far as it got;
  // without one, at least `wanted` (hashed now, on the caller's thread). Not after digest().
  size_t hashed_through(size_t wanted) {
    if (!on_thread_) hash_to(std::min(wanted, frames_.size()));
    return hashed_.load(std::memory_order_acquire);
  }

  // On the caller's thread.
  Sha256Digest digest() {
    thread_.join();
    if (!digest_) {
      hash_to(frames_.size());
      const std::optional<Sha256Digest> digest = hash_.finish();
      if (!digest) throw std::bad_alloc();  // OpenSSL's only way to fail
      digest_ = *digest;
    }
    return *digest_;
  }

 private:
  // On the one thread that hashes at the time: the digest's own until it ends, then the caller's.
  void hash_to(size_t end) {
    for (size_t at = hashed_.load(std::memory_order_relaxed); at < end;) {
      const size_t piece = std::min(end - at, MANIFEST_PIECE_BYTES);
      hash_.update(frames_.subspan(at, piece));
      at += piece;
      hashed_.store(at, std::memory_order_release);
    }
  }

  void hash_ahead() {
    const graph::HelperThread helper;
    try {
      maybe_inject_fault(FaultSite::kManifestDigest);
      hash_to(frames_.size());
    } catch (...) {
      failed_.store(true, std::memory_order_release);
    }
  }

  std::span<const uint8_t> frames_;
  bool on_thread_ = false;
  Sha256 hash_;
  std::atomic<size_t> hashed_{0};
  std::optional<Sha256Digest> digest_;  // read after the join
  std::atomic<bool> failed_{false};
  SizedThread thread_;  // last: joined before the rest goes
};

// The notes of a walked stream as the rebuild takes them: views into the request, each content
// checked on the thread that prepares its note. What the rebuild never reached is checked after it.
// The frames around the contents were read into values of their own by the walk, so once a note is
// taken and the manifest digest is past it, nothing reads the request up to its end again.
class WalkedNotes final : public graph::SourceFeed {
 public:
  WalkedNotes(std::span<const uint8_t> request, const PolicyGraphFrames& frames, ManifestDigest& manifest,
              const LetGoOfPrefix& let_go)
      : request_(request), frames_(frames), manifest_(manifest), let_go_(let_go), checks_(frames.contents.size()) {}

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
  // Called only when the frames are complete, so the manifest's frames hold every content.
  void taken(size_t index) override {
    if (!let_go_) return;
    const std::span<const uint8_t> content = frames_.contents[index].bytes;
    const size_t manifest_start = static_cast<size_t>(frames_.manifest_frames.data() - request_.data());
    const size_t content_end = static_cast<size_t>(content.data() - request_.data()) + content.size();
    const size_t end = std::min(content_end, manifest_start + manifest_.hashed_through(content_end - manifest_start));
    if (end < let_go_through_ + LET_GO_STEP_BYTES) return;
    let_go_through_ = end;
    let_go_(end);
  }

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
  std::span<const uint8_t> request_;
  const PolicyGraphFrames& frames_;
  ManifestDigest& manifest_;
  const LetGoOfPrefix& let_go_;
  size_t let_go_through_ = 0;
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
Result<std::vector<uint8_t>> process(std::span<const uint8_t> request, unsigned workers, const LetGoOfPrefix& let_go) {
  PolicyGraphFrames frames = walk_policy_graph_frames(request);
  // The digest's thread counts against the threads allowed.
  ManifestDigest manifest(frames.manifest_frames, frames.complete() && workers > 0);
  WalkedNotes notes(request, frames, manifest, let_go);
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
                                                                      unsigned workers, const LetGoOfPrefix& let_go) {
  if (workers > 0) {
    // Any failure the threads meet (std::bad_alloc above all, as helpers add their memory to the
    // request's) falls back to one thread, which answers as it always does; what the threads held
    // is gone by then. Unless part of the request is gone too: then there is nothing to start
    // again from.
    bool let_some_go = false;
    const LetGoOfPrefix counted = [&let_some_go, &let_go](size_t end) {
      let_some_go = true;
      let_go(end);
    };
    const LetGoOfPrefix none;
    try {
      return process(request, workers, let_go ? counted : none);
    } catch (const std::bad_alloc&) {
      if (let_some_go) return error_text(graph::corpus_budget_exhausted());
    } catch (...) {
      if (let_some_go) throw;
    }
  }
  // Memory that runs out on one thread too (in our code or a library's) refuses the request as the
  // engine refuses any request that exhausts its resources; nothing of it is held any more.
  try {
    return process(request, 0, let_go);
  } catch (const std::bad_alloc&) {
    return error_text(graph::corpus_budget_exhausted());
  }
}

}  // namespace pellora::graph_worker
