// Writes a realistic, reproducible corpus of meeting notes for benchmarks and load tests:
// front matter with attendees, people, action items, intents, decisions, tags and a speaker map,
// and a transcript body of timestamped speaker lines. The same options give the same bytes.
//
//   pellora-corpus-gen --out DIR [--notes 4096] [--people 200] [--vocabulary 40]
//                      [--body-min-kib 20] [--body-max-kib 40] [--seed 1]
//
// DIR receives notes/NNNN.md and vocabulary.json (the first --vocabulary people as known people,
// in the vocabulary frame's JSON form).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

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

constexpr const char* kFirst[] = {"Ana",   "Jon",   "Maya",  "Priya", "Lee",    "Sofia", "Omar",  "Chen",
                                  "Lucas", "Amara", "Noah",  "Elena", "Kenji",  "Zoe",   "Mateo", "Ines",
                                  "Ravi",  "Hana",  "Felix", "Nora",  "Tomás",  "Léa",   "Björn", "Aoife"};
constexpr const char* kLast[] = {"Lima",  "Park",   "Chen",    "Nair",   "Wong",   "Rossi",  "Haddad", "Silva",
                                 "Okafor", "Müller", "Kowalski", "Sato", "García", "Novak",  "Dubois", "Larsen",
                                 "Moreau", "Ahmed",  "Brennan", "Costa", "Ferreira", "Ito",  "Jensen", "Quinn"};
constexpr const char* kTopics[] = {"roadmap", "hiring", "budget", "onboarding", "security", "pricing", "offline mode",
                                   "sync", "design", "analytics", "support", "release", "migration", "billing"};
constexpr const char* kWords[] = {"we", "should", "ship", "the", "plan", "before", "review", "customers", "asked",
                                  "for", "a", "faster", "export", "and", "better", "search", "next", "week",
                                  "I", "think", "that", "works", "let's", "follow", "up", "on", "numbers", "with",
                                  "finance", "team", "agreed", "timeline", "risk", "is", "low", "okay"};

std::string person_name(size_t i) {
  const size_t nf = std::size(kFirst), nl = std::size(kLast);
  std::string name = std::string(kFirst[i % nf]) + " " + kLast[(i / nf) % nl];
  if (i >= nf * nl) name += " " + std::to_string(i / (nf * nl));
  return name;
}

std::string slug_of(const std::string& name) {
  std::string out;
  bool dash = false;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) {
      if (dash && !out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(c));
      dash = false;
    } else if (c >= 'A' && c <= 'Z') {
      if (dash && !out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      dash = false;
    } else {
      dash = true;
    }
  }
  return out;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A second spelling of a name, so that identity resolution and clustering have work to do.
std::string variant_of(const std::string& name, Rng& rng) {
  switch (rng.below(4)) {
    case 0: return name.substr(0, name.find(' '));
    case 1: {
      std::string lower = name;
      for (char& c : lower) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return lower;
    }
    default: return name;
  }
}

std::string note_text(size_t index, size_t people, size_t body_min, size_t body_max, Rng& rng) {
  const size_t attendee_count = rng.between(5, 15);
  std::vector<size_t> who;
  while (who.size() < attendee_count) {
    size_t p = rng.below(people);
    bool seen = false;
    for (size_t w : who) seen = seen || w == p;
    if (!seen) who.push_back(p);
  }
  const unsigned day = 1 + static_cast<unsigned>(index % 28), month = 1 + static_cast<unsigned>((index / 28) % 12);
  char date[64];
  std::snprintf(date, sizeof date, "2026-%02u-%02uT%02zu:%02zu:00-05:00", month, day, 8 + rng.below(9), rng.below(4) * 15);

  std::string fm = "---\n";
  fm += "title: " + std::string(kTopics[rng.below(std::size(kTopics))]) + " sync with " + person_name(who[0]) + "\n";
  fm += "type: meeting\n";
  fm += std::string("date: ") + date + "\n";
  fm += "duration: " + std::to_string(rng.between(15, 90)) + "m\n";
  fm += "tags: [" + std::string(kTopics[rng.below(std::size(kTopics))]) + ", " + kTopics[rng.below(std::size(kTopics))] + "]\n";
  fm += "attendees:\n";
  for (size_t w : who) fm += "  - " + variant_of(person_name(w), rng) + "\n";
  fm += "calendar_event: Weekly " + std::string(kTopics[index % std::size(kTopics)]) + "\n";
  fm += "people:\n";
  for (size_t i = 0; i < who.size(); i += 2) fm += "  - " + person_name(who[i]) + "\n";
  fm += "entities:\n  people:\n";
  for (size_t i = 0; i < 3 && i < who.size(); ++i) {
    const std::string name = person_name(who[i]);
    fm += "    - slug: " + slug_of(name) + "\n      label: " + name + "\n      aliases: [" + name.substr(0, name.find(' ')) + "]\n";
  }
  fm += "action_items:\n";
  for (size_t i = 0, n = rng.between(2, 6); i < n; ++i) {
    fm += "  - assignee: " + person_name(who[rng.below(who.size())]) + "\n";
    fm += "    task: Follow up on the " + std::string(kTopics[rng.below(std::size(kTopics))]) + " numbers\n";
    char due[32];
    std::snprintf(due, sizeof due, "2026-%02zu-%02zu", 1 + rng.below(12), 10 + rng.below(18));
    fm += std::string("    due: ") + due + "\n";
    fm += std::string("    status: ") + (rng.below(3) == 0 ? "done" : "open") + "\n";
  }
  fm += "decisions:\n";
  for (size_t i = 0, n = rng.between(1, 4); i < n; ++i) {
    fm += "  - text: Move forward with the " + std::string(kTopics[rng.below(std::size(kTopics))]) + " proposal\n";
    fm += "    topic: " + std::string(kTopics[rng.below(std::size(kTopics))]) + "\n";
    fm += "    authority: " + person_name(who[0]) + "\n";
  }
  fm += "intents:\n";
  for (size_t i = 0, n = rng.between(1, 4); i < n; ++i) {
    static constexpr const char* kKinds[] = {"action-item", "decision", "open-question", "commitment"};
    fm += std::string("  - kind: ") + kKinds[rng.below(4)] + "\n";
    fm += "    what: Share the " + std::string(kTopics[rng.below(std::size(kTopics))]) + " summary\n";
    fm += "    who: " + person_name(who[rng.below(who.size())]) + "\n";
    fm += "    status: open\n";
    fm += "    by_date: 2026-12-" + std::to_string(10 + rng.below(18)) + "\n";
  }
  fm += "speaker_map:\n";
  const size_t speakers = std::min<size_t>(who.size(), 4);
  for (size_t i = 0; i < speakers; ++i) {
    static constexpr const char* kConf[] = {"high", "medium", "low"};
    fm += "  - speaker_label: SPEAKER_0" + std::to_string(i) + "\n    name: " + person_name(who[i]) +
          "\n    confidence: " + kConf[rng.below(3)] + "\n    source: deterministic\n";
  }
  fm += "---\n";

  std::string body = "# Transcript\n\n";
  const size_t target = rng.between(body_min, body_max);
  unsigned seconds = 0;
  while (body.size() < target) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    body += "[" + person_name(who[rng.below(speakers)]) + " " + stamp + "]";
    for (size_t w = 0, n = rng.between(8, 30); w < n; ++w) body += std::string(" ") + kWords[rng.below(std::size(kWords))];
    body += ".\n";
    seconds += static_cast<unsigned>(rng.between(3, 40));
  }
  return fm + body;
}

bool parse_size(const char* text, size_t& out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  out = static_cast<size_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  size_t notes = 4096, people = 200, vocabulary = 40, body_min = 20, body_max = 40, seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "pellora-corpus-gen: %s needs a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--out") out = value;
    else if (arg == "--notes") ok = parse_size(value, notes);
    else if (arg == "--people") ok = parse_size(value, people);
    else if (arg == "--vocabulary") ok = parse_size(value, vocabulary);
    else if (arg == "--body-min-kib") ok = parse_size(value, body_min);
    else if (arg == "--body-max-kib") ok = parse_size(value, body_max);
    else if (arg == "--seed") ok = parse_size(value, seed);
    else {
      std::fprintf(stderr, "pellora-corpus-gen: unknown option %s\n", argv[i - 1]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "pellora-corpus-gen: %s needs a whole number\n", argv[i - 1]);
      return 2;
    }
  }
  if (out.empty() || people < 15 || body_min > body_max) {
    std::fprintf(stderr, "usage: pellora-corpus-gen --out DIR [--notes N] [--people N>=15] [--vocabulary N] "
                         "[--body-min-kib N] [--body-max-kib N] [--seed N]\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(out) / "notes", ec);
  if (ec) {
    std::fprintf(stderr, "pellora-corpus-gen: %s\n", ec.message().c_str());
    return 1;
  }
  Rng rng{seed};
  for (size_t i = 0; i < notes; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.md", i);
    std::ofstream f(std::filesystem::path(out) / "notes" / name, std::ios::binary);
    f << note_text(i, people, body_min * 1024, body_max * 1024, rng);
    if (!f) {
      std::fprintf(stderr, "pellora-corpus-gen: cannot write %s\n", name);
      return 1;
    }
  }
  std::ofstream v(std::filesystem::path(out) / "vocabulary.json", std::ios::binary);
  v << "{\"correction_revision\":\"bench\",\"people\":[";
  for (size_t i = 0; i < vocabulary && i < people; ++i) {
    const std::string name = person_name(i);
    v << (i ? "," : "") << "{\"slug\":" << json_string(slug_of(name)) << ",\"label\":" << json_string(name)
      << ",\"aliases\":[" << json_string(name.substr(0, name.find(' '))) << "]}";
  }
  v << "]}\n";
  return v ? 0 : 1;
}
