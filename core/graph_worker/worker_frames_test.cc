/*
 * Drives read_request_frame and read_vocabulary_frame with tables of payloads and checks which are
 * accepted and what they decode to. Request cases are wrapped by testing::request_json in a frame
 * with schema 2 and the fixed test nonce, so only the request value varies between them. summary
 * turns a decoded variant into one comparable line, which lets the request table state expected
 * values as text. The frame tables check shape, nonce length and range, schema range, surrounding
 * whitespace and how unknown keys are skipped.
 */
#include "core/graph_worker/worker_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/graph_worker/testing/stream_frames.h"

namespace pellora::graph_worker {
namespace {

using graph::PolicyProjectionRequest;
using testing::bytes_of;

// A short, comparable account of a decoded request.
std::string summary(const PolicyProjectionRequest& request) {
  // Any alternative not matched by an earlier branch falls to the last branch and is reported as
  // parakeet_boost_phrases.
  return std::visit(
      [](const auto& op) -> std::string {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, PolicyProjectionRequest::RebuildStats>) {
          return "rebuild_stats";
        } else if constexpr (std::is_same_v<Op, PolicyProjectionRequest::People>) {
          // Flags appear only when true: limit 7, include_commitments false, include_stats true
          // gives "people 7 stats".
          return "people " + std::to_string(op.limit) + (op.include_commitments ? " commitments" : "") +
                 (op.include_stats ? " stats" : "");
        } else if constexpr (std::is_same_v<Op, PolicyProjectionRequest::RelationshipMap>) {
          return "relationship_map " + std::to_string(op.limit);
        } else if constexpr (std::is_same_v<Op, PolicyProjectionRequest::RelationshipContext>) {
          return "relationship_context " + std::to_string(op.limit);
        } else if constexpr (std::is_same_v<Op, PolicyProjectionRequest::PersonProfile>) {
          return "person_profile [" + op.selector + "]";
        } else if constexpr (std::is_same_v<Op, PolicyProjectionRequest::Commitments>) {
          // An absent selector and a null one both print "none", so both inputs share one expected
          // line.
          return "commitments " + (op.selector ? "[" + *op.selector + "] " : std::string("none ")) +
                 std::to_string(op.limit);
        } else if constexpr (std::is_same_v<Op, PolicyProjectionRequest::LosingTouch>) {
          return "losing_touch " + std::to_string(op.limit);
        } else {
          return "parakeet_boost_phrases " + std::to_string(op.limit);
        }
      },
      request.operation);
}

// Arrays nested `depth` levels deep: nested(3) is "[[[]]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The request value inside an otherwise valid object-form frame. An empty summary means refusal.
struct RequestCase {
  std::string request;
  std::string expected;
};

TEST(RequestFrameTest, ReadsTheProjectionRequestFormsAndRefusesTheRest) {
  // In the depth cases the frame object is level 1 and the request object level 2, so nested(125)
  // reaches level 127, MAX_FRAME_JSON_DEPTH, and nested(126) reaches 128. 18446744073709551615 is
  // 2^64−1, the largest limit that reads; one more is refused. A repeated limit is refused for
  // losing_touch, which reads it, but accepted for rebuild_stats, which reads no fields.
  const std::vector<RequestCase> cases = {
      {R"({"operation":"rebuild_stats"})", "rebuild_stats"},
      {R"({"operation":"rebuild_stats","limit":3})", "rebuild_stats"},
      {R"(["rebuild_stats"])", "rebuild_stats"},
      {R"(["rebuild_stats",3])", ""},
      {R"([])", ""},
      {R"({"operation":"people","limit":25,"include_commitments":true,"include_stats":false})",
       "people 25 commitments"},
      {R"(["people",7,false,true])", "people 7 stats"},
      {R"({"operation":"people","limit":25,"include_commitments":true})", ""},
      {R"({"operation":"people","limit":25,"include_commitments":1,"include_stats":false})", ""},
      {R"(["people",7,false])", ""},
      {R"(["people",7,false,true,1])", ""},
      {R"({"operation":"relationship_map","limit":0})", "relationship_map 0"},
      {R"({"operation":"relationship_context","limit":10000})", "relationship_context 10000"},
      {R"({"operation":"person_profile","selector":" Ann \u00e9"})", "person_profile [ Ann \xc3\xa9]"},
      {R"({"operation":"person_profile","selector":null})", ""},
      {R"({"operation":"person_profile"})", ""},
      {R"({"operation":"commitments","limit":5})", "commitments none 5"},
      {R"({"operation":"commitments","selector":null,"limit":5})", "commitments none 5"},
      {R"({"operation":"commitments","selector":"bo","limit":5})", "commitments [bo] 5"},
      {R"(["commitments",null,5])", "commitments none 5"},
      {R"(["commitments","bo",5])", "commitments [bo] 5"},
      {R"(["commitments",5])", ""},
      {R"({"operation":"commitments","selector":5,"limit":5})", ""},
      {R"({"limit":10,"operation":"losing_touch"})", "losing_touch 10"},
      {R"({"operation":"Losing_touch","limit":10})", ""},
      {R"({"operation":"losing_touch","operation":"losing_touch","limit":10})", ""},
      {R"({"limit":10})", ""},
      {R"({"operation":7,"limit":10})", ""},
      {R"({"operation":{"losing_touch":null},"limit":10})", ""},
      {R"({"operation":"losing_touch","limit":10,"limit":10})", ""},
      {R"({"operation":"losing_touch","x":1,"limit":10,"x":2})", "losing_touch 10"},
      {R"({"operation":"rebuild_stats","limit":1,"limit":2})", "rebuild_stats"},
      {R"({"oper\u0061tion":"losing_touch","limit":10})", "losing_touch 10"},
      {R"({"operation":"parakeet_boost_phrases","limit":18446744073709551615})",
       "parakeet_boost_phrases 18446744073709551615"},
      {R"({"operation":"parakeet_boost_phrases","limit":18446744073709551616})", ""},
      {R"({"operation":"parakeet_boost_phrases","limit":1e3})", ""},
      {R"({"operation":"parakeet_boost_phrases","limit":5.0})", ""},
      {R"({"operation":"parakeet_boost_phrases","limit":-1})", ""},
      {R"({"operation":"parakeet_boost_phrases","limit":"5"})", ""},
      {R"({"operation":"parakeet_boost_phrases","limit":null})", ""},
      {R"({"operation":"unknown","limit":1})", ""},
      {R"("rebuild_stats")", ""},
      {R"(null)", ""},
      // Entries are buffered before the tag is known, so each is checked as if kept, even one
      // the operation then ignores.
      {R"({"extra":[1,{"a":"b"}],"operation":"relationship_map","limit":1})", "relationship_map 1"},
      {R"({"extra":"\ud800","operation":"relationship_map","limit":1})", ""},
      {"{\"extra\":\"\xff\",\"operation\":\"relationship_map\",\"limit\":1}", ""},
      {R"({"extra":)" + nested(125) + R"(,"operation":"relationship_map","limit":1})", "relationship_map 1"},
      {R"({"extra":)" + nested(126) + R"(,"operation":"relationship_map","limit":1})", ""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.request);
    // request_json puts the case's request into a frame with schema 2 and the test nonce, so a
    // refusal can only come from the request value.
    Result<WorkerRequestFrame> frame = read_request_frame(bytes_of(testing::request_json(2, c.request)));
    if (c.expected.empty()) {
      EXPECT_FALSE(frame.ok());
    } else {
      ASSERT_TRUE(frame.ok()) << frame.error();
      EXPECT_EQ(summary(frame->request), c.expected);
    }
  }
}

struct FrameCase {
  std::string payload;
  bool accepted;
};

// Builds count−1 ones followed by `last`: nonce_of(3, "255") is "[1,1,255]", and a count of 0
// gives "[]".
std::string nonce_of(size_t count, std::string_view last = "9") {
  std::string out = "[";
  // Written as i + 1 < count rather than i < count − 1, which would wrap around for a count of 0.
  for (size_t i = 0; i + 1 < count; ++i) out += "1,";
  return count ? out + std::string(last) + "]" : "[]";
}

TEST(RequestFrameTest, FrameShapeNonceAndSchema) {
  const std::string request = R"({"operation":"rebuild_stats"})";
  const std::string n16 = nonce_of(16);
  const std::vector<FrameCase> cases = {
      {R"({"schema_version":2,"request_nonce":)" + n16 + R"(,"request":)" + request + "}", true},
      {R"({"request":)" + request + R"(,"request_nonce":)" + n16 + R"(,"schema_version":2})", true},
      {"[2," + n16 + "," + request + "]", true},
      {"[2," + n16 + "]", false},
      {"[2," + n16 + "," + request + ",1]", false},
      {R"({"schema_version":2,"request_nonce":)" + n16 + R"(,"request":)" + request + R"(,"x":{"y":[null]}})", true},
      // A skipped value is checked for syntax only: its depth and its string bytes are not looked at.
      {R"({"schema_version":2,"request_nonce":)" + n16 + R"(,"request":)" + request + R"(,"x":)" + nested(300) + "}",
       true},
      {"{\"schema_version\":2,\"request_nonce\":" + n16 + ",\"request\":" + request + ",\"x\":\"\xff\\ud800\"}", true},
      {"{\"schema_version\":2,\"request_nonce\":" + n16 + ",\"request\":" + request + ",\"x\":\"\x01\"}", false},
      {"{\"schema_version\":2,\"request_nonce\":" + n16 + ",\"request\":" + request + ",\"\xff\":1}", false},
      {R"({"schema_version":2,"schema_version":2,"request_nonce":)" + n16 + R"(,"request":)" + request + "}", false},
      {R"({"request_nonce":)" + n16 + R"(,"request":)" + request + "}", false},
      {R"({"schema_version":2,"request_nonce":)" + n16 + "}", false},
      {"[2," + nonce_of(15) + "," + request + "]", false},
      {"[2," + nonce_of(17) + "," + request + "]", false},
      {"[2," + nonce_of(16, "255") + "," + request + "]", true},
      {"[2," + nonce_of(16, "256") + "," + request + "]", false},
      {"[2," + nonce_of(16, "-1") + "," + request + "]", false},
      {"[2," + nonce_of(16, "1.0") + "," + request + "]", false},
      {"[2," + nonce_of(0) + "," + request + "]", false},
      {"[2,\"0123456789abcdef\"," + request + "]", false},
      {"[2.0," + n16 + "," + request + "]", false},
      {"[2e0," + n16 + "," + request + "]", false},
      {"[-2," + n16 + "," + request + "]", false},
      {"[\"2\"," + n16 + "," + request + "]", false},
      {"[null," + n16 + "," + request + "]", false},
      {"[4294967295," + n16 + "," + request + "]", true},
      {"[4294967296," + n16 + "," + request + "]", false},
      {"\"frame\"", false},
      {"2", false},
      {"", false},
      {" \t\r\n", false},
      {" [2," + n16 + "," + request + "]\n \t\r", true},
      {"[2," + n16 + "," + request + "]{}", false},
      {"[2," + n16 + "," + request + "] x", false},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(read_request_frame(bytes_of(c.payload)).ok(), c.accepted);
  }
}

TEST(RequestFrameTest, KeepsNonceAndSchemaAsSent) {
  // The reader keeps what was sent: schema 3 is not compared with the stream reader's version, and
  // 255 at index 14 of the nonce comes back unchanged.
  Result<WorkerRequestFrame> frame = read_request_frame(bytes_of(
      R"({"schema_version":3,"request_nonce":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,255,0],"request":["rebuild_stats"]})"));
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->schema_version, 3u);
  std::array<uint8_t, 16> expected{};
  expected[14] = 255;
  EXPECT_EQ(frame->request_nonce, expected);
}

TEST(VocabularyFrameTest, AcceptsItsFormsAndRefusesTheRest) {
  // A duplicate unknown key ("x") is skipped, while a duplicate "people" is refused; null in place
  // of the revision, the people list or the aliases is refused.
  const std::vector<FrameCase> cases = {
      {R"({"correction_revision":"","people":[]})", true},
      {R"(["rev",[]])", true},
      {R"(["rev",[],1])", false},
      {R"(["rev"])", false},
      {R"({"people":[],"correction_revision":"r","other":{"deep":[[]]}})", true},
      {R"({"x":1,"people":[],"correction_revision":"r","x":"again"})", true},
      {R"({"correction_revision":"r","people":[],"people":[]})", false},
      {R"({"correction_revision":null,"people":[]})", false},
      {R"({"correction_revision":"r","people":null})", false},
      {R"({"correction_revision":"r","people":{}})", false},
      {R"({"correction_revision":"r"})", false},
      {R"({"correction_revision":"r","people":[{"slug":"a","label":"A"}]})", true},
      {R"({"correction_revision":"r","people":[{"slug":"a","label":"A","aliases":null}]})", false},
      {R"({"correction_revision":"r","people":[{"slug":"a"}]})", false},
      {R"({"correction_revision":"r","people":[{"slug":"a","label":"A","slug":"b"}]})", false},
      {R"({"correction_revision":"r","people":[{"slug":"a","label":1}]})", false},
      {R"({"correction_revision":"r","people":[{"slug":"a","label":"A","aliases":["x",2]}]})", false},
      {R"({"correction_revision":"r","people":[["a","A"]]})", true},
      {R"({"correction_revision":"r","people":[["a"]]})", false},
      {R"({"correction_revision":"r","people":[["a","A",null]]})", false},
      {R"({"correction_revision":"r","people":[["a","A",[],1]]})", false},
      {R"({"correction_revision":"r","people":["a"]})", false},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(read_vocabulary_frame(bytes_of(c.payload)).ok(), c.accepted);
  }
}

TEST(VocabularyFrameTest, ReadsPeopleInOrderWithTheirAliases) {
  Result<WorkerVocabularyFrame> frame = read_vocabulary_frame(bytes_of(
      R"({"people":[{"aliases":["Annie","A. \"B\""],"label":" Ann ","slug":"ann"},["bo","Bo"],["cy","Cy",["C"]]],)"
      R"("correction_revision":"r\u00e9v"})"));
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->correction_revision, "r\xc3\xa9v");
  ASSERT_EQ(frame->people.size(), 3u);
  EXPECT_EQ(frame->people[0], (markdown::EntityRef{"ann", " Ann ", {"Annie", "A. \"B\""}}));
  // The two-element array form leaves aliases absent, which reads as the empty list.
  EXPECT_EQ(frame->people[1], (markdown::EntityRef{"bo", "Bo", {}}));
  EXPECT_EQ(frame->people[2], (markdown::EntityRef{"cy", "Cy", {"C"}}));
}

}  // namespace
}  // namespace pellora::graph_worker
