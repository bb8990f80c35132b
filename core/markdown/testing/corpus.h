// Realistic, reproducible meeting notes for benchmarks and load tests: front matter with attendees,
// people, action items, intents, decisions, tags and a speaker map, and a transcript body of
// timestamped speaker lines. The same seed and arguments give the same bytes on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::corpus {

// splitmix64: small, fast and identical on every platform.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
};

// The fewest people note_text can draw its attendees from.
inline constexpr size_t MIN_PEOPLE = 15;

// "First Last", with a number appended once the name combinations run out.
std::string person_name(size_t i);

// Note number `index`, drawing attendees from the first `people` (at least MIN_PEOPLE) names and a
// transcript body of `body_min` to `body_max` bytes (rounded up to the end of a line). Advances `rng`.
std::string note_text(size_t index, size_t people, size_t body_min, size_t body_max, Rng& rng);

// The first min(vocabulary, people) people as known people, in the vocabulary frame's JSON form
// with "bench" as the correction revision, followed by a newline.
std::string vocabulary_json(size_t vocabulary, size_t people);

}  // namespace pellora::corpus
