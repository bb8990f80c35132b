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

#include "base/usage.h"
#include "core/markdown/testing/corpus.h"

namespace {

constexpr const char* USAGE =
    "usage: pellora-corpus-gen --out DIR [--notes N] [--people N>=15] [--vocabulary N] [--body-min-kib N] "
    "[--body-max-kib N] [--seed N]\n";

bool parse_size(const char* text, size_t& out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  out = static_cast<size_t>(v);
  return true;
}

int run(int argc, char** argv) {
  std::string out;
  size_t notes = 4096, people = 200, vocabulary = 40, body_min = 20, body_max = 40, seed = 1;
  if (pellora::asks_for_help(argc, argv)) return pellora::print_usage(USAGE);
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
  if (out.empty() || people < pellora::corpus::MIN_PEOPLE || body_min > body_max) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path notes_folder = std::filesystem::path(out) / "notes";
  std::filesystem::create_directories(notes_folder, ec);
  if (ec) {
    std::fprintf(stderr, "pellora-corpus-gen: cannot make the folder %s: %s\n", notes_folder.c_str(),
                 ec.message().c_str());
    return 1;
  }
  pellora::corpus::Rng rng{seed};
  for (size_t i = 0; i < notes; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.md", i);
    std::ofstream f(notes_folder / name, std::ios::binary);
    f << pellora::corpus::note_text(i, people, body_min * 1024, body_max * 1024, rng);
    if (!f) {
      std::fprintf(stderr, "pellora-corpus-gen: cannot write %s\n", (notes_folder / name).c_str());
      return 1;
    }
  }
  std::ofstream v(std::filesystem::path(out) / "vocabulary.json", std::ios::binary);
  v << pellora::corpus::vocabulary_json(vocabulary, people);
  if (!v.flush()) {
    std::fprintf(stderr, "pellora-corpus-gen: cannot write %s/vocabulary.json\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return pellora::run_main("pellora-corpus-gen", argc, argv, run); }
