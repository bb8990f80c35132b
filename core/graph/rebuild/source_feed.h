// The notes of a rebuild: a list the rebuild owns, or views into the request that carried them,
// each checked on the thread that prepares it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/graph/rebuild/policy_graph_source.h"

namespace pellora::graph {

class SourceFeed {
 public:
  virtual ~SourceFeed() = default;

  virtual size_t size() const = 0;
  // Note `index`'s fields; its `content` may be left empty, content(index) is its text. Both stay
  // valid and unchanged while the rebuild runs.
  virtual const PolicyGraphSource& note(size_t index) const = 0;
  virtual std::string_view content(size_t index) const = 0;
  // Runs once (or again, after an exception) on the thread that prepares note `index`, before it;
  // may run for different notes at once. False when the note failed a check of the stream it came
  // in: the rebuild then stops before it with a placeholder error, and whoever reads the stream
  // answers with the stream's own failure.
  virtual bool admit(size_t index) { return true; }
  // Called on the rebuild's thread once every note is admitted: false when the stream the notes came
  // in failed a check of its own after all, which fails the rebuild as a note not admitted does.
  virtual bool complete() { return true; }
  // Called on the rebuild's thread once note `index`, and so every note before it, is prepared: no
  // content up to its own is read again.
  virtual void taken(size_t index) {}
};

// The notes of a list, all admitted.
class ListedSources final : public SourceFeed {
 public:
  explicit ListedSources(std::vector<PolicyGraphSource> sources) : sources_(std::move(sources)) {}

  size_t size() const override { return sources_.size(); }
  const PolicyGraphSource& note(size_t index) const override { return sources_[index]; }
  std::string_view content(size_t index) const override { return sources_[index].content; }

 private:
  std::vector<PolicyGraphSource> sources_;
};

}  // namespace pellora::graph
