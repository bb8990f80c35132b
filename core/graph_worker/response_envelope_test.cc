/*
 * Checks write_response_envelope byte for byte. Each case in WritesEveryAnswerExactly builds one
 * answer alternative and expects ENVELOPE_HEAD, then that case's response JSON, then a closing
 * brace. Together the cases cover null versus omitted keys, float layouts and string escapes. The
 * other tests check that a path that is not UTF-8 fails in each of the three records that carry
 * one, and that the size cap accepts exactly its budget and refuses one byte more.
 */
#include "core/graph_worker/response_envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

// Rows below name only the fields they set; g++ warns about the rest of each designated initializer
// even though they take their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellora::graph_worker {
namespace {

using graph::PolicyProjectionResponse;
using markdown::IntentKind;

// Holds 255 and zeros at both ends, so each byte must come out as an unsigned number with nothing
// dropped or signed.
std::array<uint8_t, 16> nonce() { return {0, 255, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}; }

// Byte i is i*8 for i from 0 to 31, giving 0, 8, …, 248 as ENVELOPE_HEAD expects.
Sha256Digest digest() {
  Sha256Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 8);
  return d;
}

// Everything an envelope holds before its response: schema version 2, then the nonce and digest
// above as number arrays.
const std::string ENVELOPE_HEAD =
    R"({"schema_version":2,"request_nonce":[0,255,2,3,4,5,6,7,8,9,10,11,12,13,14,0],)"
    R"("manifest_sha256":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,)"
    R"(192,200,208,216,224,232,240,248],"response":)";

// Returns the envelope as text for exact comparison and passes any error through unchanged.
Result<std::string> envelope(const PolicyProjectionResponse& response) {
  Result<std::vector<uint8_t>> bytes = write_response_envelope(nonce(), digest(), response);
  if (!bytes.ok()) return std::move(bytes).take_error();
  return std::string(bytes->begin(), bytes->end());
}

// The negative meeting count checks signed output and the quoted name checks escaping; only the
// two floats vary per case.
graph::PersonRow person(double days_since, double score) {
  return graph::PersonRow{.slug = "ann",
                          .name = "Ann \"A\"",
                          .meeting_count = -3,
                          .last_seen = "2026-01-05T10:00:00+01:00",
                          .days_since = days_since,
                          .open_commitments = 2,
                          .top_topics = {"q3", "hiring"},
                          .score = score,
                          .losing_touch = true};
}

// The two floats are spliced in as text so each case spells out the exact layout it expects, e.g.
// "2.0" for a score of 2.
std::string person_json(std::string_view days_since, std::string_view score) {
  return R"({"slug":"ann","name":"Ann \"A\"","meeting_count":-3,"last_seen":"2026-01-05T10:00:00+01:00","days_since":)" +
         std::string(days_since) + R"(,"open_commitments":2,"top_topics":["q3","hiring"],"score":)" +
         std::string(score) + R"(,"losing_touch":true})";
}

// The text holds a real newline, which must appear as the two characters \n in the JSON.
const graph::CommitmentRow FULL_COMMITMENT{.text = "Send\nnotes",
                                           .status = "open",
                                           .due_date = "2026-02-01",
                                           .created_at = "2026-01-05T10:00:00+01:00",
                                           .commitment_type = "action_item",
                                           .meeting_title = "Sync",
                                           .meeting_date = "2026-01-05T10:00:00+01:00",
                                           .person_name = "Ann"};
const std::string FULL_COMMITMENT_JSON =
    R"({"text":"Send\nnotes","status":"open","due_date":"2026-02-01","created_at":"2026-01-05T10:00:00+01:00",)"
    R"("commitment_type":"action_item","meeting_title":"Sync","meeting_date":"2026-01-05T10:00:00+01:00",)"
    R"("person_name":"Ann"})";
// due_date and person_name are left unset, so both must still appear as null.
const graph::CommitmentRow BARE_COMMITMENT{.text = "t", .status = "stale", .created_at = "c",
                                           .commitment_type = "intent", .meeting_title = "m", .meeting_date = "d"};
const std::string BARE_COMMITMENT_JSON =
    R"({"text":"t","status":"stale","due_date":null,"created_at":"c","commitment_type":"intent",)"
    R"("meeting_title":"m","meeting_date":"d","person_name":null})";

// rebuild_ms is the largest u64 and must be written exactly as 18446744073709551615, with no
// rounding through a double.
graph::RebuildStats full_stats() {
  return graph::RebuildStats{.people_count = 3,
                             .meeting_count = 4,
                             .commitment_count = 5,
                             .topic_count = 6,
                             .alias_suggestions = {{"Ann", "Anne", 2}},
                             .alias_clusters = {{{"Bo", "Bob"}, {"bo", "bob"}, 1}},
                             .rebuild_ms = 18446744073709551615ull};
}
const std::string FULL_STATS_JSON =
    R"({"people_count":3,"meeting_count":4,"commitment_count":5,"topic_count":6,)"
    R"("alias_suggestions":[{"name_a":"Ann","name_b":"Anne","shared_meetings":2}],)"
    R"("alias_clusters":[{"members":["Bo","Bob"],"slugs":["bo","bob"],"max_shared_meetings":1}],)"
    R"("rebuild_ms":18446744073709551615})";

graph::PersonProfileProjection profile() {
  graph::PersonProfileProjection p;
  p.name = "Ann";
  p.recent_meetings = {{"/__pellora_graph_source/m/a.md", "Sync", "2026-01-05", "meeting"}};
  // This row has no who, who_original, who_provenance or by_date. So who and by_date come out
  // null, and the other two keys are absent.
  graph::IntentRow bare{.path = "/__pellora_graph_source/m/a.md", .title = "Sync", .date = "d",
                        .content_type = "memo", .kind = IntentKind::Commitment, .what = "w", .status = "open"};
  // A copy of bare with every optional field set and a different kind, so both intent layouts are
  // checked.
  graph::IntentRow full = bare;
  full.kind = IntentKind::ActionItem;
  full.who = "Ann";
  full.who_original = "A";
  full.who_provenance = "p";
  full.by_date = "2026-02-01";
  p.open_intents = {bare, full};
  graph::DecisionRow decided{.path = "/__pellora_graph_source/m/a.md", .title = "Sync", .date = "d", .what = "Go"};
  // Differs from decided only by authority, the one decision key that is omitted when absent.
  graph::DecisionRow with_authority = decided;
  with_authority.authority = "CEO";
  p.recent_decisions = {decided, with_authority};
  p.top_topics = {{"q3", 2}};
  return p;
}
const std::string PROFILE_JSON =
    R"({"name":"Ann","recent_meetings":[{"path":"/__pellora_graph_source/m/a.md","title":"Sync",)"
    R"("date":"2026-01-05","content_type":"meeting"}],"open_intents":[)"
    R"({"path":"/__pellora_graph_source/m/a.md","title":"Sync","date":"d","content_type":"memo",)"
    R"("kind":"commitment","what":"w","who":null,"status":"open","by_date":null},)"
    R"({"path":"/__pellora_graph_source/m/a.md","title":"Sync","date":"d","content_type":"memo",)"
    R"("kind":"action-item","what":"w","who":"Ann","who_original":"A","who_provenance":"p","status":"open",)"
    R"("by_date":"2026-02-01"}],"recent_decisions":[)"
    R"({"path":"/__pellora_graph_source/m/a.md","title":"Sync","date":"d","what":"Go","who":null,"by_date":null},)"
    R"({"path":"/__pellora_graph_source/m/a.md","title":"Sync","date":"d","what":"Go","who":null,"by_date":null,)"
    R"("authority":"CEO"}],"top_topics":[{"topic":"q3","count":2}]})";

struct EnvelopeCase {
  std::string name;
  PolicyProjectionResponse response;
  std::string expected_response;
};

TEST(ResponseEnvelopeTest, WritesEveryAnswerExactly) {
  // Infinities and NaN in any float field must come out as null.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Float layouts below: whole numbers keep ".0" (2 gives "2.0"); 1e15 stays decimal while 1e16
  // and 1e17 take exponent form ("1e+16"); 0.00001 stays decimal while 1.5e-6 and 1e-6 use
  // exponents; -0.0 keeps its sign.
  const std::vector<EnvelopeCase> cases = {
      {"empty rebuild", {PolicyProjectionResponse::RebuildStats{}},
       R"({"operation":"rebuild_stats","value":{"people_count":0,"meeting_count":0,"commitment_count":0,)"
       R"("topic_count":0,"alias_suggestions":[],"alias_clusters":[],"rebuild_ms":0}})"},
      {"rebuild with aliases", {PolicyProjectionResponse::RebuildStats{full_stats()}},
       R"({"operation":"rebuild_stats","value":)" + FULL_STATS_JSON + "}"},
      {"people without stats",
       {PolicyProjectionResponse::People{{std::nullopt, {person(1.5, 2)}, {}}}},
       R"({"operation":"people","value":{"stats":null,"people":[)" + person_json("1.5", "2.0") +
           R"(],"commitments":[]}})"},
      {"people with stats",
       {PolicyProjectionResponse::People{{full_stats(), {}, {FULL_COMMITMENT, BARE_COMMITMENT}}}},
       R"({"operation":"people","value":{"stats":)" + FULL_STATS_JSON + R"(,"people":[],"commitments":[)" +
           FULL_COMMITMENT_JSON + "," + BARE_COMMITMENT_JSON + "]}}"},
      {"relationship map, non-finite floats",
       {PolicyProjectionResponse::RelationshipMap{{person(inf, nan), person(-inf, 0.1)}}},
       R"({"operation":"relationship_map","value":[)" + person_json("null", "null") + "," +
           person_json("null", "0.1") + "]}"},
      {"relationship context",
       {PolicyProjectionResponse::RelationshipContext{{{person(999, 1e17)}, {BARE_COMMITMENT}}}},
       R"({"operation":"relationship_context","value":{"people":[)" + person_json("999.0", "1e+17") +
           R"(],"commitments":[)" + BARE_COMMITMENT_JSON + "]}}"},
      {"person profile", {PolicyProjectionResponse::PersonProfile{profile()}},
       R"({"operation":"person_profile","value":)" + PROFILE_JSON + "}"},
      {"profile naming nobody", {PolicyProjectionResponse::PersonProfile{{"  x", {}, {}, {}, {}}}},
       R"({"operation":"person_profile","value":{"name":"  x","recent_meetings":[],"open_intents":[],)"
       R"("recent_decisions":[],"top_topics":[]}})"},
      {"commitments", {PolicyProjectionResponse::Commitments{{BARE_COMMITMENT, FULL_COMMITMENT}}},
       R"({"operation":"commitments","value":[)" + BARE_COMMITMENT_JSON + "," + FULL_COMMITMENT_JSON + "]}"},
      {"losing touch, float layouts",
       {PolicyProjectionResponse::LosingTouch{
           {person(0.25, 12.5), person(0.00001, 1500), person(1e15, 1e16), person(0.0000015, 0.000001),
            person(-0.0, 0)}}},
       R"({"operation":"losing_touch","value":[)" + person_json("0.25", "12.5") + "," +
           person_json("0.00001", "1500.0") + "," + person_json("1000000000000000.0", "1e+16") + "," +
           person_json("1.5e-6", "1e-6") + "," + person_json("-0.0", "0.0") + "]}"},
      {"boost phrases with escapes",
       {PolicyProjectionResponse::ParakeetBoostPhrases{
           {"a\"b\\c\td\x01" "e\x1f", "x/y \xc3\xa9\x7f", std::string("\b\f\n\r\0", 5)}}},
       R"({"operation":"parakeet_boost_phrases","value":["a\"b\\c\td\u0001e\u001f","x/y )"
       "\xc3\xa9\x7f" R"(","\b\f\n\r\u0000"]})"},
      {"no boost phrases", {PolicyProjectionResponse::ParakeetBoostPhrases{}},
       R"({"operation":"parakeet_boost_phrases","value":[]})"},
  };
  for (const EnvelopeCase& c : cases) {
    // Labels any failure with the case name, since every case runs inside one test.
    SCOPED_TRACE(c.name);
    Result<std::string> written = envelope(c.response);
    ASSERT_TRUE(written.ok()) << written.error();
    // Compares the whole envelope, so any whitespace, reordered key or extra key fails.
    EXPECT_EQ(*written, ENVELOPE_HEAD + c.expected_response + "}");
  }
}

// 0xff never occurs in UTF-8. Each of the three path-bearing records, reached through a profile,
// must fail with the one fixed message; open_intents[1] is the fully populated intent row.
TEST(ResponseEnvelopeTest, PathThatIsNotUtf8CannotBeSerialized) {
  const std::string bad = "/__pellora_graph_source/m/\xff.md";
  std::vector<PolicyProjectionResponse> responses;
  graph::PersonProfileProjection p = profile();
  p.recent_meetings[0].path = bad;
  responses.push_back({PolicyProjectionResponse::PersonProfile{p}});
  p = profile();
  p.open_intents[1].path = bad;
  responses.push_back({PolicyProjectionResponse::PersonProfile{p}});
  p = profile();
  p.recent_decisions[0].path = bad;
  responses.push_back({PolicyProjectionResponse::PersonProfile{p}});
  for (const PolicyProjectionResponse& response : responses) {
    Result<std::string> written = envelope(response);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "graph worker response could not be serialized");
  }
}

TEST(ResponseEnvelopeTest, SizeCapAllowsExactlyTheBudget) {
  // One phrase of n bytes: the envelope is a fixed frame plus n.
  const size_t frame = envelope({PolicyProjectionResponse::ParakeetBoostPhrases{{""}}})->size();
  // 'p' needs no escaping, so a phrase of `fits` bytes makes the envelope exactly
  // MAX_GRAPH_RESPONSE_BYTES long.
  const size_t fits = MAX_GRAPH_RESPONSE_BYTES - frame;
  PolicyProjectionResponse at_cap{PolicyProjectionResponse::ParakeetBoostPhrases{{std::string(fits, 'p')}}};
  Result<std::vector<uint8_t>> bytes = write_response_envelope(nonce(), digest(), at_cap);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(bytes->size(), MAX_GRAPH_RESPONSE_BYTES);

  // One byte past the budget must be refused, so the cap allows equality but nothing above it.
  PolicyProjectionResponse over{PolicyProjectionResponse::ParakeetBoostPhrases{{std::string(fits + 1, 'p')}}};
  Result<std::vector<uint8_t>> refused = write_response_envelope(nonce(), digest(), over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "graph worker response exceeded its byte budget");
}

}  // namespace
}  // namespace pellora::graph_worker
