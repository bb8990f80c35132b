/*
 * Runs the stream processor end to end against the fake projection, which SetUp resets before
 * every test so that each test reads the fake's calls from its reset state. Streams are built with
 * the testing helpers (valid_frames, build_stream) and sometimes altered a byte or a frame at a
 * time. The tests check three things: stream failures come back as their own texts, a good
 * stream's request, people and sources reach the engine as the frames declared them, and engine or
 * envelope failures turn into the texts the processor writes for them.
 */
#include "core/graph_worker/graph_request_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/graph_worker/testing/stream_frames.h"
#include "core/graph_worker/testing/fake_projection.h"

namespace pellora::graph_worker {
namespace {

using namespace testing;
using graph::GraphError;
using graph::PolicyProjectionResponse;

class RequestProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_projection::reset(); }
};

// Dereferences the result, so it is only called on a response the test has already asserted ok.
std::string text_of(const Result<std::vector<uint8_t>>& bytes) { return std::string(bytes->begin(), bytes->end()); }

// Writes bytes as a bracketed list of decimal numbers, the form the expected envelope below uses
// for the nonce and the digest: bytes 7 and 200 give "[7,200]", no bytes give "[]".
std::string numbers(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// An empty request fails at the first check of the stream start. The wrong-digest stream walks
// cleanly but fails its manifest, and neither stream may leave a call in the fake.
TEST_F(RequestProcessorTest, StreamFailuresComeBackUnchangedAndNoWholeStreamReachesTheEngine) {
  EXPECT_EQ(process_policy_graph_stream({}).error(), "policy graph stream header was truncated");
  Bytes wrong_digest = build_stream(valid_frames());
  // The End frame is last and its payload ends with the 32-byte manifest digest, so the last byte
  // belongs to the declared digest; flipping its low bit makes the declaration disagree with the
  // frames.
  wrong_digest.back() ^= 1;
  EXPECT_EQ(process_policy_graph_stream(wrong_digest).error(), "policy graph stream manifest did not match");
  EXPECT_TRUE(fake_projection::calls.empty());
}

TEST_F(RequestProcessorTest, HandsTheStreamToTheEngineAndWrapsItsAnswer) {
  std::vector<Frame> frames = valid_frames();
  // Frame 0 becomes a Request frame (kind 1) at schema 2 whose operation is read back below as
  // people with limit 25, commitments on and stats off.
  frames[0] = Frame{1, bytes_of(request_json(2, R"(["people",25,true,false])"))};
  const Bytes stream = build_stream(frames);
  Result<std::vector<uint8_t>> response = process_policy_graph_stream(stream);
  ASSERT_TRUE(response.ok()) << response.error();

  ASSERT_EQ(fake_projection::calls.size(), 1u);
  const fake_projection::Call& call = fake_projection::calls[0];
  ASSERT_EQ(call.sources.size(), 2u);
  EXPECT_EQ(call.sources[0].identifier, valid_source_a().identifier);
  EXPECT_EQ(call.sources[0].corrections.size(), 2u);
  EXPECT_EQ(call.sources[1].identifier, "/__pellora_graph_source/b/c.d/e.md");
  ASSERT_EQ(call.people.size(), 1u);
  EXPECT_EQ(call.people[0].slug, "ann");
  EXPECT_EQ(call.correction_revision, "rev-1");
  const auto* people = std::get_if<graph::PolicyProjectionRequest::People>(&call.request.operation);
  ASSERT_NE(people, nullptr);
  EXPECT_EQ(people->limit, 25u);
  EXPECT_TRUE(people->include_commitments);
  EXPECT_FALSE(people->include_stats);

  // The double answered an empty rebuild; the envelope repeats the nonce and the End frame's digest.
  const std::span<const uint8_t> end_digest = std::span(stream).last(32);
  EXPECT_EQ(text_of(response), R"({"schema_version":2,"request_nonce":)" + numbers(test_nonce()) +
                                   R"(,"manifest_sha256":)" + numbers(end_digest) +
                                   R"(,"response":{"operation":"rebuild_stats","value":{"people_count":0,)"
                                   R"("meeting_count":0,"commitment_count":0,"topic_count":0,)"
                                   R"("alias_suggestions":[],"alias_clusters":[],"rebuild_ms":0}}})");
}

// GraphError::database is expected under the "SQLite error: " prefix as well as
// GraphError::sqlite. The last case is an answer the engine accepts but the envelope writer
// refuses.
TEST_F(RequestProcessorTest, EngineAndEnvelopeFailuresBecomeTheirTexts) {
  const struct {
    graph::GraphResult<PolicyProjectionResponse> answer;
    std::string message;
  } cases[] = {
      {GraphError::io("graph projection result limit exceeded"), "IO error: graph projection result limit exceeded"},
      {GraphError::sqlite(5, "database is locked"), "SQLite error: database is locked"},
      {GraphError::database("query returned no rows"), "SQLite error: query returned no rows"},
      {PolicyProjectionResponse{PolicyProjectionResponse::PersonProfile{
           {"Ann", {{"/__pellora_graph_source/a/\xc3", "t", "d", "meeting"}}, {}, {}, {}}}},
       "graph worker response could not be serialized"},
  };
  const Bytes stream = build_stream(valid_frames());
  for (const auto& c : cases) {
    // Captures the case by reference, and each pass replaces the fake's answer before the stream
    // is processed again.
    fake_projection::answer = [&c](const fake_projection::Call&) { return c.answer; };
    Result<std::vector<uint8_t>> response = process_policy_graph_stream(stream);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), c.message);
  }
}

}  // namespace
}  // namespace pellora::graph_worker
