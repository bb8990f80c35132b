/*
 * Tests the stream builder and its helpers: the worker's own reader reads back a built stream, and
 * the builder refuses what the worker would refuse, with messages naming the rule. The tests also
 * check the request help against the request checks, folder reading and its order, corrections
 * parsing, nonce parsing, and envelope_answer's test of the nonce and digest. Folder tests use
 * NotesFolderFixture's temporary folder; the others build specs in memory.
 */
#include "core/graph_worker/stream_builder/stream_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <variant>

#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/stream_builder/cli_options.h"
#include "core/graph_worker/stream_builder/notes_folder_fixture.h"
#include "core/graph_worker/stream_builder/envelope_answer.h"
#include "core/graph_worker/worker_frames.h"

namespace pellora::tools {
namespace {

namespace fs = std::filesystem;

// parse_request_nonce("09080706050403020100fffefdfcfbFA") must give exactly these bytes: the last
// byte 250 is written "FA" there, to cover upper-case digits.
const RequestNonce kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 255, 254, 253, 252, 251, 250};

// A valid two-note spec that each refusal case changes in one field. Only the second note has
// corrections, so the first reads back with none. The request's surrounding spaces show that
// padded JSON is accepted.
StreamSpec two_note_spec() {
  StreamSpec stream_spec;
  stream_spec.request_json = R"( {"operation":"commitments","limit":5} )";
  stream_spec.vocabulary_json = R"({"correction_revision":"rev-9","people":[{"slug":"ana-lima","label":"Ana Lima"}]})";
  stream_spec.notes = {{"/__pellora_graph_source/2026/a.md", "---\ntitle: A\n---\nbody a\n"},
                {"/__pellora_graph_source/2026/b.md", "---\ntitle: B\n---\n"}};
  stream_spec.corrections["/__pellora_graph_source/2026/b.md"] = {{"SPEAKER_00", "Ana Lima"}, {"SPEAKER_01", "Jon Park"}};
  stream_spec.request_nonce = kNonce;
  return stream_spec;
}

// The stream goes back through graph_worker::read_policy_graph_stream. The nonce, the digest, the
// request's limit, the vocabulary and each source's text and corrections must come back unchanged.
TEST(StreamBuilderTest, WorkerReaderAcceptsTheStreamAndSeesWhatWasSent) {
  auto built = build_policy_graph_stream(two_note_spec());
  ASSERT_TRUE(built.ok()) << built.error();
  auto read = graph_worker::read_policy_graph_stream(built->bytes);
  ASSERT_TRUE(read.ok()) << read.error();

  EXPECT_EQ(read->request_frame.request_nonce, kNonce);
  EXPECT_EQ(built->request_nonce, kNonce);
  EXPECT_EQ(read->manifest_sha256, built->manifest_sha256);
  const auto* commitments =
      std::get_if<graph::PolicyProjectionRequest::Commitments>(&read->request_frame.request.operation);
  ASSERT_NE(commitments, nullptr);
  EXPECT_EQ(commitments->limit, 5u);
  EXPECT_EQ(read->vocabulary_frame.correction_revision, "rev-9");
  ASSERT_EQ(read->vocabulary_frame.people.size(), 1u);

  ASSERT_EQ(read->sources.size(), 2u);
  EXPECT_EQ(read->sources[0].identifier, "/__pellora_graph_source/2026/a.md");
  EXPECT_EQ(read->sources[0].content, "---\ntitle: A\n---\nbody a\n");
  EXPECT_TRUE(read->sources[0].corrections.empty());
  ASSERT_EQ(read->sources[1].corrections.size(), 2u);
  EXPECT_EQ(read->sources[1].corrections[1].speaker_label, "SPEAKER_01");
  EXPECT_EQ(read->sources[1].corrections[1].speaker_name, "Jon Park");
}

// Without a vocabulary or notes, the default vocabulary frame still reads back, with an empty
// revision and no sources.
TEST(StreamBuilderTest, WithoutVocabularyOrNotesTheStreamIsStillValid) {
  StreamSpec stream_spec;
  stream_spec.request_json = R"({"operation":"rebuild_stats"})";
  auto built = build_policy_graph_stream(stream_spec);
  ASSERT_TRUE(built.ok()) << built.error();
  auto read = graph_worker::read_policy_graph_stream(built->bytes);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->sources.empty());
  EXPECT_EQ(read->vocabulary_frame.correction_revision, "");
}

// Each case breaks one rule on an otherwise valid spec, so a failure can only come from that rule.
// The 65,536-byte label after the loop shows the text-field limit is inclusive.
TEST(StreamBuilderTest, RefusesWhatTheWorkerWouldRefuse) {
  struct Case {
    const char* name;
    void (*change)(StreamSpec&);
  };
  // "identifier with one component" puts the note directly under the source root, which
  // validate_source_identifier refuses, as list_notes_folder refuses a note directly in the
  // folder.
  const Case cases[] = {
      {"request not JSON", [](StreamSpec& s) { s.request_json = "{"; }},
      {"unknown operation", [](StreamSpec& s) { s.request_json = R"({"operation":"People","limit":1})"; }},
      {"vocabulary without people", [](StreamSpec& s) { s.vocabulary_json = R"({"correction_revision":""})"; }},
      {"note not UTF-8", [](StreamSpec& s) { s.notes[0].content = "\xff"; }},
      {"identifier with one component", [](StreamSpec& s) { s.notes[0].identifier = "/__pellora_graph_source/a.md"; }},
      {"note sent twice", [](StreamSpec& s) { s.notes[1].identifier = s.notes[0].identifier; }},
      {"corrections for a note not sent",
       [](StreamSpec& s) { s.corrections["/__pellora_graph_source/2026/c.md"] = {}; }},
      {"speaker label over 65,536 bytes",
       [](StreamSpec& s) { s.corrections.begin()->second[0].speaker_label.assign(65'537, 'x'); }},
  };
  for (const Case& c : cases) {
    StreamSpec stream_spec = two_note_spec();
    c.change(stream_spec);
    EXPECT_FALSE(build_policy_graph_stream(stream_spec).ok()) << c.name;
  }
  StreamSpec longest_label = two_note_spec();
  longest_label.corrections.begin()->second[0].speaker_label.assign(65'536, 'x');
  EXPECT_TRUE(build_policy_graph_stream(longest_label).ok());
}

// The worker's own reader and first checks, each refusal with the names or the range a user can pick from;
// the largest limit and the longest selector pass.
TEST(StreamBuilderTest, RequestRefusalsNameTheValidChoices) {
  // 4,097 bytes is one past the selector limit; its substr(1), at 4,096 bytes, is the longest
  // selector that passes.
  const std::string long_selector(4097, 'a');
  struct Case {
    std::string request;
    std::string refusal;  // empty: accepted
  };
  // The array form ["commitments",null,2.5] shows the reader takes requests as arrays too: it gets
  // as far as the limit and names the fractional value.
  const Case cases[] = {
      {R"({"operation":"People","limit":1})",
       "the request is not a projection request: unknown variant `People`, expected one of `rebuild_stats`, "
       "`people`, `relationship_map`, `relationship_context`, `person_profile`, `commitments`, `losing_touch`, "
       "`parakeet_boost_phrases`"},
      {R"({"operation":"losing_touch","limit":10001})",
       "the worker refuses the request (graph projection result limit exceeded): a limit is 0 to 10000"},
      {R"({"operation":"losing_touch","limit":-1})",
       "the request is not a projection request: invalid `limit`: integer `-1`, expected a whole number from 0 to "
       "10000"},
      {R"(["commitments",null,2.5])",
       "the request is not a projection request: invalid `limit`: floating point `2.5`, expected a whole number "
       "from 0 to 10000"},
      {R"({"operation":"person_profile","selector":")" + long_selector + R"("})",
       "the worker refuses the request (graph entity field budget exceeded): a selector is at most 4096 bytes"},
      {R"({"operation":"losing_touch","limit":10000})", ""},
      {R"({"operation":"person_profile","selector":")" + long_selector.substr(1) + R"("})", ""},
  };
  // check_projection_request_json and build_policy_graph_stream must agree. A case with an empty
  // refusal builds, and any other case fails the build too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    Status checked = check_projection_request_json(c.request);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.refusal);
    StreamSpec stream_spec = two_note_spec();
    stream_spec.request_json = c.request;
    EXPECT_EQ(build_policy_graph_stream(stream_spec).ok(), c.refusal.empty());
  }
}

// The help shows each of the eight operations once, with an example the worker's rules accept.
TEST(StreamBuilderTest, RequestHelpGivesEveryOperationAnAcceptedExample) {
  // Each example in the help is a line starting with four spaces and "{". at + 5 skips the newline
  // and those spaces, and the request runs to the next newline.
  const std::string help = request_help();
  std::set<std::string> operations;
  for (size_t at = help.find("\n    {"); at != std::string::npos; at = help.find("\n    {", at + 1)) {
    const std::string request = help.substr(at + 5, help.find('\n', at + 1) - at - 5);
    Status checked = check_projection_request_json(request);
    EXPECT_TRUE(checked.ok()) << request << ": " << checked.error();
    // 13 is the length of "operation":" (with its quotes), so name starts at the operation's first
    // letter.
    const size_t name = request.find(R"("operation":")") + 13;
    operations.insert(request.substr(name, request.find('"', name) - name));
  }
  // Every operation in PROJECTION_OPERATION_TEXTS must appear in the help, and no other.
  EXPECT_EQ(operations, std::set<std::string>(graph_worker::PROJECTION_OPERATION_TEXTS.begin(),
                                              graph_worker::PROJECTION_OPERATION_TEXTS.end()));
}

using NotesFolderTest = NotesFolderFixture;

TEST_F(NotesFolderTest, ReadsMarkdownBelowTheFolderInIdentifierOrder) {
  write("b/one.md", "1");
  write("a/z.md", "2");
  write("a/deeper/x.md", "3");
  write("a/notes.txt", "not a note");
  auto notes = read_notes_folder(dir_.string());
  ASSERT_TRUE(notes.ok()) << notes.error();
  ASSERT_EQ(notes->size(), 3u);
  EXPECT_EQ((*notes)[0].identifier, "/__pellora_graph_source/a/deeper/x.md");
  EXPECT_EQ((*notes)[0].content, "3");
  EXPECT_EQ((*notes)[1].identifier, "/__pellora_graph_source/a/z.md");
  EXPECT_EQ((*notes)[2].identifier, "/__pellora_graph_source/b/one.md");
}

// Only the file name is asserted in the message, so the test does not depend on how the folder
// path is printed.
TEST_F(NotesFolderTest, RefusesANoteDirectlyInTheFolder) {
  write("a/ok.md", "1");
  write("top.md", "2");
  auto notes = read_notes_folder(dir_.string());
  ASSERT_FALSE(notes.ok());
  EXPECT_NE(notes.error().find("top.md"), std::string::npos);
}

// The refusals cover a missing name, a null name, a note named twice and a top-level array instead
// of an object.
TEST(CorrectionsTest, ReadsTheMappingAndRefusesIncompleteEntries) {
  auto corrections = parse_corrections(
      R"({"/__pellora_graph_source/2026/x.md": [{"speaker_label": "SPEAKER_01", "speaker_name": "Priya Nair"}]})");
  ASSERT_TRUE(corrections.ok()) << corrections.error();
  const auto& list = corrections->at("/__pellora_graph_source/2026/x.md");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].speaker_name, "Priya Nair");

  EXPECT_FALSE(parse_corrections(R"({"/n": [{"speaker_label": "S"}]})").ok());
  EXPECT_FALSE(parse_corrections(R"({"/n": [{"speaker_label": "S", "speaker_name": null}]})").ok());
  EXPECT_FALSE(parse_corrections(R"({"/n": [], "/n": []})").ok());
  EXPECT_FALSE(parse_corrections(R"([])").ok());
}

TEST(RequestNonceTest, ParsesHexAndRefusesOtherLengths) {
  auto nonce = parse_request_nonce("090807060504030201" "00fffefdfcfbFA");
  ASSERT_TRUE(nonce.ok()) << nonce.error();
  EXPECT_EQ(*nonce, kNonce);
  // "0908" has the wrong length, and the second string has the right length but "zz" is not hex.
  EXPECT_FALSE(parse_request_nonce("0908").ok());
  EXPECT_FALSE(parse_request_nonce("zz0807060504030201" "00fffefdfcfbfa").ok());
}

// The client takes an answer only when the envelope repeats what it sent.
TEST(EnvelopeAnswerTest, TakesOnlyAnEnvelopeThatRepeatsTheNonceAndTheDigest) {
  BuiltStream sent;
  std::string nonce, digest;
  // The nonce bytes are 0 to 15, written as the JSON array text "0,1,…,15" that an envelope must
  // repeat.
  for (size_t i = 0; i < sent.request_nonce.size(); ++i) {
    sent.request_nonce[i] = static_cast<uint8_t>(i);
    nonce += (i ? "," : "") + std::to_string(i);
  }
  // The digest bytes cycle from 200: byte 0 is 200, byte 31 is 231, and byte 49 would be 249. This
  // keeps every value within uint8_t.
  for (size_t i = 0; i < sent.manifest_sha256.size(); ++i) {
    sent.manifest_sha256[i] = static_cast<uint8_t>(200 + i % 50);
    digest += (i ? "," : "") + std::to_string(200 + i % 50);
  }
  // Builds an envelope from the schema version, the nonce list, the digest list and the text after
  // them, so each case changes one part.
  const auto envelope = [&](std::string_view version, const std::string& n, const std::string& d, std::string_view tail) {
    return "{\"schema_version\":" + std::string(version) + ",\"request_nonce\":[" + n + "],\"manifest_sha256\":[" + d +
           "]" + std::string(tail) + "}";
  };
  const std::string response = R"(,"response":{"operation":"people","value":[]})";
  // The refusals come from version 1, a seventeenth nonce byte, a digest one byte short, a missing
  // response, a top-level array and truncated JSON. Only the substring in error is matched.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {envelope("2", nonce, digest, response), ""},
      {envelope("1", nonce, digest, response), "schema version"},
      {envelope("2", nonce + ",16", digest, response), "request nonce"},
      {envelope("2", nonce, digest.substr(0, digest.rfind(',')), response), "manifest digest"},
      {envelope("2", nonce, digest, ""), "no response"},
      {"[1,2]", "not an object"},
      {"{\"schema_version\":2", "not JSON"},
  };
  // An accepted envelope yields the response value's JSON text, with the envelope fields removed.
  for (const Case& c : cases) {
    auto answer = envelope_answer(std::span(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), sent);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok()) << c.text << ": " << answer.error();
      EXPECT_EQ(*answer, R"({"operation":"people","value":[]})");
    } else {
      ASSERT_FALSE(answer.ok()) << c.text;
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
  }
}

}  // namespace
}  // namespace pellora::tools
