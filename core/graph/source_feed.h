// The notes of a rebuild as they become known: all at once from a list, or one by one while the
// stream that carries them is still being read and checked on another thread.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/graph/policy_graph_source.h"

namespace pellora::graph {

class SourceFeed {
 public:
  enum class Next { kNote, kEnd, kFailed };

  virtual ~SourceFeed() = default;

  // The most notes the feed can hold; a note's index is always below it.
  virtual size_t capacity() const = 0;
  // Blocks until note `index` is there (kNote), or it is known that the notes end before it
  // (kEnd) or will never be complete (kFailed: whoever reads the feed's source reports why).
  // Called in increasing order of index, by one thread.
  virtual Next wait(size_t index) = 0;
  // Note `index`, once wait(index) said it is there. It stays where it is until the feed goes, and
  // its content is the rebuild's to take.
  virtual PolicyGraphSource& note(size_t index) = 0;
  // Calls `arrived(index)` once for every note, in order: for those there already before returning,
  // and for later ones as they arrive, possibly on another thread, until the feed ends or `stop`.
  virtual void watch(std::function<void(size_t index)> arrived) = 0;
  // No further calls of `arrived`; returns once none runs.
  virtual void stop_watching() = 0;
};

// The notes of a list, all there from the start.
class ListedSources final : public SourceFeed {
 public:
  explicit ListedSources(std::vector<PolicyGraphSource> sources) : sources_(std::move(sources)) {}

  size_t capacity() const override { return sources_.size(); }
  Next wait(size_t index) override { return index < sources_.size() ? Next::kNote : Next::kEnd; }
  PolicyGraphSource& note(size_t index) override { return sources_[index]; }
  void watch(std::function<void(size_t)> arrived) override {
    for (size_t i = 0; i < sources_.size(); ++i) arrived(i);
  }
  void stop_watching() override {}

 private:
  std::vector<PolicyGraphSource> sources_;
};

}  // namespace pellora::graph
