// Feeds arbitrary notes through splitting, the front matter reader and attendee normalisation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/markdown/frontmatter.h"
#include "core/markdown/note.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view note(reinterpret_cast<const char*>(data), size);
  auto [frontmatter, body] = pellora::markdown::split_frontmatter(note);
  // Read the split piece when there is one, else the whole input, so that both shapes reach the reader.
  auto result = pellora::markdown::parse_frontmatter(frontmatter.empty() ? note : frontmatter);
  if (result.ok()) {
    (void)result->normalized_attendees();
  }
  (void)pellora::markdown::parse_attendees_raw(body);
  return 0;
}
