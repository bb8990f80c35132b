#include "core/graph/rebuild/frontmatter_admission.h"

#include "core/graph/index/text_keys.h"

namespace pellora::graph {

std::optional<markdown::Frontmatter> admit_note_frontmatter(std::string_view text, const LocalOffsetSource& offset_source) {
  if (text.size() > MAX_FRONTMATTER_BYTES) return std::nullopt;
  if (prescan_frontmatter_aliases(text)) return std::nullopt;
  if (auto parsed = markdown::parse_frontmatter(text); parsed.ok()) return std::move(parsed).value();
  // The offset is taken anew for every note that needs the retry.
  const std::string offset = offset_source();
  std::string repaired;
  repaired.reserve(text.size() + 64);
  LineReader lines(text);
  std::string_view line;
  bool first = true;
  bool mended = false;
  while (lines.next(line)) {
    if (!first) repaired.push_back('\n');
    const size_t start = repaired.size();
    repaired += repair_frontmatter_line(line, offset);
    mended = mended || std::string_view(repaired).substr(start) != line;
    first = false;
  }
  // Reading the same lines again would fail the same way, after the same work.
  if (!mended) return std::nullopt;
  if (auto parsed = markdown::parse_frontmatter(repaired); parsed.ok()) return std::move(parsed).value();
  return std::nullopt;
}

}  // namespace pellora::graph
