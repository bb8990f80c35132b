// Asserts: a note splits into front matter and body that are views into it, in order; readers never crash.
//
// In full: any note splits into front matter and body that are views into it, the front matter before the body, and
// the front matter reader and attendee normalisation end in a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/markdown/frontmatter.h"
#include "core/markdown/note.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view note(reinterpret_cast<const char*>(data), size);
  auto [frontmatter, body] = pellora::markdown::split_frontmatter(note);
  const auto inside = [&](std::string_view piece) {
    return piece.empty() || (piece.data() >= note.data() && piece.data() + piece.size() <= note.data() + note.size());
  };
  if (!inside(frontmatter) || !inside(body)) std::abort();
  if (!frontmatter.empty() && !body.empty() && frontmatter.data() + frontmatter.size() > body.data()) std::abort();
  // Read the split piece when there is one, else the whole input, so that both shapes reach the reader.
  auto result = pellora::markdown::parse_frontmatter(frontmatter.empty() ? note : frontmatter);
  if (result.ok()) {
    (void)result->normalized_attendees();
  }
  (void)pellora::markdown::parse_attendees_raw(body);
  return 0;
}
