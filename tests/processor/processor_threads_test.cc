// The request processor gives the same answer, or fails with the same text, whether the work of
// single notes runs on helper threads or all on the caller's: on generated and example corpora
// with every operation, on streams that fail in the middle (every rebuild budget, a deadline that a
// test clock lets pass while notes are being indexed, note and frame faults), and with faults made
// to happen on any thread (allocation failures, refused threads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/fault_injection.h"
#include "core/graph/index/budget.h"
#include "core/graph/index/wall_clock.h"
#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/testing/stream_frames.h"
#include "core/markdown/testing/corpus.h"
#include "core/graph_worker/stream_builder/stream_builder.h"

namespace pellora {
namespace {

namespace st = graph_worker::testing;
using st::Bytes;
using st::Frame;
using st::SourceSpec;

constexpr unsigned WORKER_COUNTS[] = {1, 3, 7};

const char* const REQUESTS[] = {
    R"({"operation":"rebuild_stats"})",
    R"({"operation":"people","limit":50,"include_commitments":true,"include_stats":true})",
    R"({"operation":"relationship_map","limit":100})",
    R"({"operation":"relationship_context","limit":20})",
    R"({"operation":"person_profile","selector":"Ana Lima"})",
    R"({"operation":"commitments","selector":null,"limit":200})",
    R"({"operation":"losing_touch","limit":30})",
    R"({"operation":"parakeet_boost_phrases","limit":500})",
};

// The answer or the failure text; the rebuild's elapsed milliseconds are the one part that may
// differ between two runs.
std::string answer_of(const Bytes& stream, unsigned workers, const LetGoOfPrefix& let_go = {}) {
  Result<std::vector<uint8_t>> answer = graph_worker::process_policy_graph_stream_with_workers(stream, workers, let_go);
  if (!answer.ok()) return "error: " + answer.error();
  static const std::regex ELAPSED(R"("rebuild_ms":[0-9]+)");
  return std::regex_replace(std::string(answer->begin(), answer->end()), ELAPSED, R"("rebuild_ms":0)");
}

// The one-thread answer, after checking that every pool size gives it too.
std::string same_in_every_mode(const Bytes& stream, void (*before_run)() = nullptr) {
  if (before_run) before_run();
  const std::string single = answer_of(stream, 0);
  for (unsigned workers : WORKER_COUNTS) {
    if (before_run) before_run();
    EXPECT_EQ(answer_of(stream, workers), single) << workers << " workers";
  }
  return single;
}

Bytes corpus_stream(std::string_view request, const std::vector<tools::NoteFile>& notes, const std::string& vocabulary,
                    const tools::CorrectionsByNote& corrections = {}) {
  tools::StreamSpec stream;
  stream.request_json = std::string(request);
  stream.vocabulary_json = vocabulary;
  stream.notes = notes;
  stream.corrections = corrections;
  Result<tools::BuiltStream> built = tools::build_policy_graph_stream(stream);
  EXPECT_TRUE(built.ok()) << built.error();
  return built.ok() ? built->bytes : Bytes{};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `count` generated notes of `min_bytes` to `max_bytes` each.
std::vector<tools::NoteFile> generated_notes(size_t count, size_t min_bytes, size_t max_bytes, uint64_t seed) {
  corpus::Rng rng{seed};
  std::vector<tools::NoteFile> notes;
  for (size_t i = 0; i < count; ++i) {
    notes.push_back({"/__pellora_graph_source/notes/" + std::to_string(1000 + i) + ".md",
                     corpus::note_text(i, 60, min_bytes, max_bytes, rng)});
  }
  return notes;
}

TEST(ProcessorThreads, GeneratedCorpusEveryOperation) {
  // Ages of people are whole hours since they were last seen: a clock that moved on between two modes
  // would change them.
  graph::ManualWallClock clock(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14));
  const std::vector<tools::NoteFile> notes = generated_notes(160, 1024, 6 * 1024, 7);
  const std::string vocabulary = corpus::vocabulary_json(20, 60);
  for (const char* request : REQUESTS) {
    SCOPED_TRACE(request);
    const std::string answer = same_in_every_mode(corpus_stream(request, notes, vocabulary));
    EXPECT_EQ(answer.rfind("{\"schema_version\":2", 0), 0u) << answer.substr(0, 300);
  }
}

TEST(ProcessorThreads, ExampleNotesEveryOperation) {
  graph::ManualWallClock clock(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14));
  Result<std::vector<tools::NoteFile>> notes = tools::read_notes_folder(PELLORA_EXAMPLE_NOTES);
  ASSERT_TRUE(notes.ok()) << notes.error();
  Result<tools::CorrectionsByNote> corrections =
      tools::parse_corrections(read_file(std::string(PELLORA_EXAMPLE_NOTES) + "/corrections.json"));
  ASSERT_TRUE(corrections.ok()) << corrections.error();
  const std::string vocabulary = read_file(std::string(PELLORA_EXAMPLE_NOTES) + "/vocabulary.json");
  for (const char* request : REQUESTS) {
    SCOPED_TRACE(request);
    const std::string answer = same_in_every_mode(corpus_stream(request, *notes, vocabulary, *corrections));
    EXPECT_EQ(answer.rfind("{\"schema_version\":2", 0), 0u) << answer.substr(0, 300);
  }
}

// ---- Streams that fail part of the way through ----

constexpr size_t NOTES = 80;
constexpr size_t MIDDLE = 40;

std::string note_text(size_t i, std::string_view extra_front_matter = {}, std::string_view body = {}) {
  std::string text = "---\ntitle: Note " + std::to_string(i) +
                     "\ntype: meeting\ndate: 2026-03-04T09:15:00-05:00\nattendees: [Ana Lima, Bo Chen, Person " +
                     std::to_string(i % 7) + "]\n" + std::string(extra_front_matter) + "---\n";
  if (body.empty()) {
    for (int line = 0; line < 30; ++line) text += "[Speaker " + std::to_string(line % 4) + " 00:0" + "1:02] hello\n";
  } else {
    text += body;
  }
  return text;
}

std::string identifier(size_t i) { return "/__pellora_graph_source/notes/" + std::to_string(i) + ".md"; }

// The vocabulary frame's JSON with `count` known people, each with a label of `label_bytes` bytes
// (its slug as long) and `aliases` aliases.
std::string known_people(size_t count, size_t label_bytes, size_t aliases) {
  std::string json = R"({"correction_revision":"rev","people":[)";
  for (size_t i = 0; i < count; ++i) {
    std::string label = "Known" + std::to_string(i);
    label.resize(std::max(label_bytes, label.size()), 'x');
    std::string slug = label;
    for (char& c : slug) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    json += std::string(i ? "," : "") + R"({"slug":")" + slug + R"(","label":")" + label + R"(","aliases":[)";
    for (size_t a = 0; a < aliases; ++a) json += std::string(a ? "," : "") + "\"K" + std::to_string(i * 10 + a) + "\"";
    json += "]}";
  }
  return json + "]}";
}

// The frames of a stream of NOTES notes; `change` edits the source of note i.
template <typename Change>
std::vector<Frame> frames_of(const std::string& vocabulary, Change change) {
  std::vector<Frame> frames{Frame{1, st::bytes_of(st::request_json(2, R"({"operation":"rebuild_stats"})"))},
                            Frame{2, st::bytes_of(vocabulary)}};
  for (size_t i = 0; i < NOTES; ++i) {
    SourceSpec frame;
    frame.identifier = identifier(i);
    frame.content = note_text(i);
    frame.corrections = {{"Speaker 1", "Ana Lima"}};
    change(i, frame);
    frames.push_back(st::source_frame(frame));
  }
  return frames;
}

// Front matter naming one person with 80 new aliases of 3,000 bytes each: about 240 KB more of its
// aliases with every note, each charged well within the entity-string budget.
std::string growing_aliases(size_t i) {
  std::string text = "entities:\n  people:\n    - slug: big\n      label: Big\n      aliases: [";
  for (size_t a = 0; a < 80; ++a) {
    std::string alias = "alias " + std::to_string(i) + "-" + std::to_string(a) + " ";
    alias.resize(3000, 'x');
    text += (a ? ", " : "") + alias;
  }
  return text + "]\n";
}

// A transcript of `count` distinct speakers, five letters each.
std::string many_speakers(size_t count) {
  std::string body;
  for (size_t n = 0; n < count; ++n) {
    std::string line = "[aaaaa 0:1]\n";
    for (size_t i = 6, rest = n; i-- > 1; rest /= 26) line[i] = static_cast<char>('a' + rest % 26);
    body += line;
  }
  return body;
}

std::atomic<int64_t> clock_reads{0};

// Every read moves the clock 40 ms on, so the rebuild's 120-second deadline passes after 3,000
// reads: part of the way through the notes (which take about 5,400), at the same read in every mode as long as only the
// ordered steps read the clock.
graph::MonotonicInstant ticking_clock() {
  return graph::MonotonicInstant(std::chrono::hours(1000) + std::chrono::milliseconds(40 * clock_reads.fetch_add(1)));
}

void restart_ticking_clock() { clock_reads.store(0); }

TEST(ProcessorThreads, FailingStreams) {
  const std::string plain_vocabulary = known_people(3, 0, 1);
  const std::string long_name(4097, 'a');
  struct Case {
    const char* name;
    Bytes stream;
    std::string expected;  // the one-thread answer's start
  };
  auto at_middle = [](auto edit) {
    return [edit](size_t i, SourceSpec& frame) {
      if (i == MIDDLE) edit(frame);
    };
  };
  const Case cases[] = {
      {"item budget: each note charges 4,000 known people",
       st::build_stream(frames_of(known_people(4000, 0, 2), [](size_t, SourceSpec&) {})),
       "error: IO error: graph projection item budget exceeded"},
      {"entity-string budget: each note charges 40 long known names",
       st::build_stream(frames_of(known_people(40, 4000, 0), [](size_t, SourceSpec&) {})),
       "error: IO error: graph entity-string budget exceeded"},
      {"field budget: an attendee over 4,096 bytes in the middle",
       st::build_stream(frames_of(plain_vocabulary, at_middle([&](SourceSpec& s) {
         s.content = note_text(MIDDLE, "people: [" + long_name + "]\n");
       }))),
       "error: IO error: graph entity field budget exceeded"},
      {"field budget: a decision over 4,096 bytes in the middle",
       st::build_stream(frames_of(plain_vocabulary, at_middle([&](SourceSpec& s) {
         s.content = note_text(MIDDLE, "decisions:\n  - text: " + long_name + "\n");
       }))),
       "error: IO error: graph entity field budget exceeded"},
      {"item budget: a transcript in the middle names 1,000,001 speakers, an attendee over 4,096 bytes after it",
       st::build_stream(frames_of(plain_vocabulary, [&](size_t i, SourceSpec& s) {
         if (i == MIDDLE) s.content = note_text(i, {}, many_speakers(1'000'001));
         if (i == MIDDLE + 1) s.content = note_text(i, "people: [" + long_name + "]\n");
       })),
       "error: IO error: graph projection item budget exceeded"},
      {"item budget: 500,001 speakers in the middle, charged and then counted again before their people",
       st::build_stream(frames_of(plain_vocabulary, at_middle([](SourceSpec& s) {
         s.content = note_text(MIDDLE, {}, many_speakers(500'001));
       }))),
       "error: IO error: graph projection item budget exceeded"},
      {"a note whose front matter reads neither way in the middle is skipped",
       st::build_stream(frames_of(plain_vocabulary, at_middle([](SourceSpec& s) {
         s.content = "---\ntitle: [unclosed\n---\nbody\n";
       }))),
       R"({"schema_version":2)"},
      {"a note without front matter in the middle is skipped",
       st::build_stream(frames_of(plain_vocabulary, at_middle([](SourceSpec& s) { s.content = "only a body\n"; }))),
       R"({"schema_version":2)"},
      {"content not UTF-8 in the middle, an invalid identifier after it",
       st::build_stream(frames_of(plain_vocabulary, [](size_t i, SourceSpec& s) {
         if (i == MIDDLE) s.content += "\xff";
         if (i == MIDDLE + 5) s.identifier = "/elsewhere/a/b.md";
       })),
       "error: policy graph source content was not UTF-8"},
      {"an invalid identifier before content that is not UTF-8",
       st::build_stream(frames_of(plain_vocabulary, [](size_t i, SourceSpec& s) {
         if (i == MIDDLE - 5) s.identifier = "/elsewhere/a/b.md";
         if (i == MIDDLE) s.content += "\xff";
       })),
       "error: policy graph source identifier was invalid"},
      {"a wrong digest in the middle of a stream without its End frame",
       [&] {
         Bytes stream = st::stream_prefix(frames_of(plain_vocabulary, at_middle([](SourceSpec& s) {
           s.digest = Sha256Digest{};
         })));
         return stream;
       }(),
       "error: policy graph source digest did not match its bytes"},
      {"content not UTF-8 in a frame that also has trailing bytes",
       st::build_stream(frames_of(plain_vocabulary, at_middle([](SourceSpec& s) {
         s.content += "\xff";
         s.trailing = {1, 2, 3};
       }))),
       "error: policy graph source content was not UTF-8"},
      {"a repeated identifier whose own digest is wrong",
       st::build_stream(frames_of(plain_vocabulary, [](size_t i, SourceSpec& s) {
         if (i == MIDDLE) {
           s.identifier = identifier(MIDDLE - 1);
           s.digest = Sha256Digest{};
         }
       })),
       "error: policy graph source digest did not match its bytes"},
      {"a statement fails in the middle (a person's aliases grow past SQLite's length limit), an attendee over "
       "4,096 bytes after it",
       st::build_stream(frames_of(plain_vocabulary, [&](size_t i, SourceSpec& s) {
         if (i >= 30) s.content = note_text(i, growing_aliases(i));
         if (i == NOTES - 5) s.content = note_text(i, "people: [" + long_name + "]\n");
       })),
       "error: SQLite error: string or blob too big"},
      {"the manifest does not match after a clean run of notes",
       st::build_stream(frames_of(plain_vocabulary, [](size_t, SourceSpec&) {}), NOTES + 1),
       "error: policy graph stream manifest did not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = same_in_every_mode(c.stream);
    EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer.substr(0, 300);
  }

  // The deadline passes while notes are being indexed.
  graph::MonotonicClockFn previous = graph::replace_monotonic_clock(&ticking_clock);
  const std::string answer = same_in_every_mode(
      st::build_stream(frames_of(plain_vocabulary, [](size_t, SourceSpec&) {})), &restart_ticking_clock);
  graph::replace_monotonic_clock(previous);
  EXPECT_EQ(answer, "error: IO error: graph corpus resource budget or deadline exceeded");
  EXPECT_GT(clock_reads.load(), 3000);
}

// 1,000 short notes behind a vocabulary that fails the rebuild at its first note.
std::vector<Frame> early_failure_frames() {
  std::vector<Frame> frames{Frame{1, st::bytes_of(st::request_json(2, R"({"operation":"rebuild_stats"})"))},
                            Frame{2, st::bytes_of(known_people(4000, 0, 2))}};
  for (size_t i = 0; i < 1000; ++i) {
    SourceSpec frame;
    frame.identifier = identifier(i);
    frame.content = note_text(i, {}, "short\n");
    frames.push_back(st::source_frame(frame));
  }
  return frames;
}

// A rebuild that stops at its first note leaves the rest of the stream to be checked all the same,
// whether the stream then passes or fails.
TEST(ProcessorThreads, ManyNotesBehindAnEarlyRebuildFailure) {
  const std::vector<Frame> frames = early_failure_frames();
  EXPECT_EQ(same_in_every_mode(st::build_stream(frames)), "error: IO error: graph projection item budget exceeded");
  EXPECT_EQ(same_in_every_mode(st::build_stream(frames, static_cast<uint32_t>(frames.size()))),
            "error: policy graph stream manifest did not match");
}

// ---- Faults on the threads ----

// The answer, the failure text, or the exception that left the call (one thread lets an allocation
// failure on its own thread leave the call). A watchdog ends the test program should the call hang.
std::string outcome_of(const Bytes& stream, unsigned workers) {
  std::atomic<bool> done{false};
  std::thread watchdog([&done] {
    for (int tenth = 0; tenth < 1200 && !done.load(); ++tenth) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!done.load()) {
      std::fprintf(stderr, "the request processor hung\n");
      std::abort();
    }
  });
  std::string outcome;
  try {
    outcome = answer_of(stream, workers);
  } catch (const std::bad_alloc&) {
    outcome = "exception: std::bad_alloc";
  }
  done.store(true);
  watchdog.join();
  return outcome;
}

// Each fault, armed afresh for every mode, gives the answer one thread gives with the same fault
// (itself the fault-free answer where one thread never meets it), never a hang or an abort: an
// allocation failure in a pool item, on the caller's ordered steps, in the row writer, on the manifest
// digest's thread; threads refused from the first or a later start; over the example notes, a
// rebuild that fails at its first note with 1,000 notes behind, and a stream that fails at its end
// while the rebuild waits for notes.
TEST(ProcessorThreads, FaultsOnAnyThread) {
  Result<std::vector<tools::NoteFile>> notes = tools::read_notes_folder(PELLORA_EXAMPLE_NOTES);
  ASSERT_TRUE(notes.ok()) << notes.error();
  const std::string vocabulary = read_file(std::string(PELLORA_EXAMPLE_NOTES) + "/vocabulary.json");
  const std::vector<Frame> early_failure = early_failure_frames();
  const struct {
    const char* name;
    Bytes stream;
  } streams[] = {
      {"example notes", corpus_stream(R"({"operation":"relationship_map","limit":100})", *notes, vocabulary)},
      {"rebuild fails at note 1", st::build_stream(early_failure)},
      {"stream fails at its end", st::build_stream(early_failure, static_cast<uint32_t>(early_failure.size()))},
  };
  const struct {
    FaultSite site;
    uint64_t pass;
  } faults[] = {
      {FaultSite::kPoolItem, 0},     {FaultSite::kPoolItem, 5},  {FaultSite::kOrdered, 0},
      {FaultSite::kOrdered, 3},      {FaultSite::kWriter, 2},    {FaultSite::kManifestDigest, 0},
      {FaultSite::kThreadStart, 0},  {FaultSite::kThreadStart, 1}, {FaultSite::kThreadStart, 3},
  };
  for (const auto& stream : streams) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(testing::Message() << stream.name << ", fault at site " << static_cast<int>(fault.site)
                                      << " from pass " << fault.pass);
      arm_fault(fault.site, fault.pass);
      const std::string single = outcome_of(stream.stream, 0);
      for (unsigned workers : WORKER_COUNTS) {
        arm_fault(fault.site, fault.pass);
        EXPECT_EQ(outcome_of(stream.stream, workers), single) << workers << " workers";
      }
      disarm_faults();
    }
  }
}

// The front of the request is let go as its notes are indexed, a few MiB at a time and in order: the
// answer is the same at any number of threads when what was let go is overwritten (nothing reads it
// again), and most of the request is gone before the answer. Memory that runs out on the threads
// after that cannot start the request again on one: it is refused as exhausted.
TEST(ProcessorThreads, LetsGoOfTheNotesItHasIndexed) {
  graph::ManualWallClock clock(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14));
  const Bytes stream = corpus_stream(R"({"operation":"relationship_map","limit":100})",
                                     generated_notes(400, 16 * 1024, 24 * 1024, 11), corpus::vocabulary_json(20, 60));
  const std::string expected = answer_of(stream, 0);
  ASSERT_EQ(expected.rfind("{\"schema_version\":2", 0), 0u) << expected.substr(0, 300);
  for (unsigned workers : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    Bytes held = stream;
    size_t gone = 0;
    const LetGoOfPrefix overwrite = [&](size_t end) {
      ASSERT_GT(end, gone);
      ASSERT_LE(end, held.size());
      std::fill(held.begin() + static_cast<ptrdiff_t>(gone), held.begin() + static_cast<ptrdiff_t>(end), 0xA5);
      gone = end;
    };
    EXPECT_EQ(answer_of(held, workers, overwrite), expected);
    EXPECT_GT(gone, held.size() / 2);
  }
  for (unsigned workers : {3u, 7u}) {
    const LetGoOfPrefix then_fail = [](size_t) { arm_fault(FaultSite::kPoolItem, 0); };
    EXPECT_EQ(answer_of(stream, workers, then_fail),
              "error: IO error: graph corpus resource budget or deadline exceeded")
        << workers << " workers";
    disarm_faults();
  }
}

}  // namespace
}  // namespace pellora
