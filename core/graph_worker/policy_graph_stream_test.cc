/*
 * Drives read_policy_graph_stream with one small valid stream and many single-point mutations of
 * it. Each case checks both that the stream fails and which fixed message it fails with, so the
 * order of the reader's checks is pinned, not only that the checks exist. Separate tests cover
 * acceptance at the text, correction and source-count limits, the whole-input budget measured at
 * each frame's declared end, and bad UTF-8 in content at different word offsets. Others cover the
 * source identifier rules and where the prefixed-text and correction-count readers leave their
 * cursor. build_stream writes the End frame itself, which is why build_stream({}) is the "end
 * first" case.
 */
#include "core/graph_worker/policy_graph_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/testing/stream_frames.h"

namespace pellora::graph_worker {
namespace {

using ::testing::ElementsAre;
using namespace testing;

// Each case mutates the one small valid stream (request, vocabulary, two sources, end) in one
// place and expects the reader's first failed check to be the one named.
struct StreamCase {
  // SCOPED_TRACE prints this, so a failure inside the single loop below can be traced to its case.
  std::string name;
  // Each lambda rebuilds its stream from scratch, so no case can see another's mutation.
  std::function<Bytes()> build;
  // Compared for exact equality with the reader's error, so any change to the reader's wording
  // breaks these cases.
  std::string message;
};

// Magic plus a single frame header and no payload. Any nonzero length then reads as truncated
// unless a check on the header itself fires first: reserved bytes, kind or budget.
Bytes header_only(uint8_t kind, uint64_t length, uint8_t reserved = 0) {
  Bytes out(POLICY_GRAPH_STREAM_MAGIC.begin(), POLICY_GRAPH_STREAM_MAGIC.end());
  append_frame_header(out, kind, length, reserved);
  return out;
}

// The valid stream with the frame at `index` replaced.
Bytes with_frame(size_t index, Frame replacement) {
  // Index 0 is the request, 1 the vocabulary and 2 the first source. The End frame is not in this
  // vector, because build_stream appends it, so it cannot be replaced here.
  std::vector<Frame> frames = valid_frames();
  frames[index] = std::move(replacement);
  return build_stream(frames);
}

// Appends a third source after the two valid ones, so its failure comes after both have passed,
// and reusing source a's identifier makes a duplicate.
Bytes with_source(SourceSpec source_spec) {
  std::vector<Frame> frames = valid_frames();
  frames.push_back(source_frame(source_spec));
  return build_stream(frames);
}

std::vector<StreamCase> stream_cases() {
  // The [=] lambdas below capture these three frames by value, so each case starts from its own
  // copies.
  const Frame request = valid_frames()[0];
  const Frame vocabulary = valid_frames()[1];
  // The cut_after_identifier offsets trace the Source payload after the identifier: 31 stops
  // inside the 32-byte digest, 32 + 7 inside the 8-byte content length and 32 + 8 + 3 inside the
  // 4-byte correction count. {1,0,0} lacks a full u32 prefix, {1,0,1,0} declares 65,537 bytes (one
  // over the 65,536 limit), and {5,0,0,0,'/'} declares five bytes but holds one.
  const Frame source = valid_frames()[2];
  // Several cases settle which check wins when two would fail. Reserved bytes win over the unknown
  // kind 7, and a frame's budget over its missing payload. The correction budget wins over invalid
  // content, UTF-8 over a wrong digest, and trailing bytes over a duplicate identifier. "source
  // payload cut short" drops the 48-byte End frame plus one byte, leaving the last source's
  // payload one byte short.
  return {
      {"empty", [] { return Bytes{}; }, "policy graph stream header was truncated"},
      {"seven bytes", [] { return Bytes(7, 'P'); }, "policy graph stream header was truncated"},
      {"wrong magic", [] { Bytes b = build_stream(valid_frames()); b[6] = '3'; return b; },
       "policy graph stream header was invalid"},
      {"nineteen bytes wrong magic", [] { Bytes b(19, 0); b[0] = 'p'; return b; },
       "policy graph stream header was invalid"},
      {"magic only", [] { return Bytes(POLICY_GRAPH_STREAM_MAGIC.begin(), POLICY_GRAPH_STREAM_MAGIC.end()); },
       "policy graph frame header was truncated"},
      {"nineteen bytes right magic", [] { Bytes b = build_stream(valid_frames()); b.resize(19); return b; },
       "policy graph frame header was truncated"},
      {"reserved checked before kind", [] { return header_only(7, 0, 1); },
       "policy graph frame header reserved bytes were nonzero"},
      {"kind zero", [] { return header_only(0, 0); }, "policy graph stream contained an unknown frame"},
      {"kind four", [] { return header_only(4, 0); }, "policy graph stream contained an unknown frame"},
      {"request over budget", [] { return header_only(1, MAX_REQUEST_FRAME_BYTES + 1); },
       "policy graph frame exceeded its byte budget"},
      {"vocabulary over budget", [] { return header_only(2, MAX_VOCABULARY_FRAME_BYTES + 1); },
       "policy graph frame exceeded its byte budget"},
      {"source over budget", [] { return header_only(3, MAX_SOURCE_FRAME_BYTES + 1); },
       "policy graph frame exceeded its byte budget"},
      {"end of 37 bytes", [] { return header_only(255, 37); }, "policy graph frame exceeded its byte budget"},
      {"request at budget but cut short", [] { return header_only(1, MAX_REQUEST_FRAME_BYTES); },
       "policy graph frame payload was truncated"},
      {"source payload cut short",
       [] { Bytes b = build_stream(valid_frames()); b.resize(b.size() - 48 - 1); return b; },
       "policy graph frame payload was truncated"},
      {"vocabulary first", [=] { return with_frame(0, vocabulary); },
       "policy graph vocabulary frame was duplicate or out of order"},
      {"request twice", [=] { return with_frame(1, request); },
       "policy graph request frame was duplicate or out of order"},
      {"request after vocabulary", [=] { std::vector<Frame> f = valid_frames(); f.insert(f.begin() + 2, request);
                                          // Inserted at index 2, after the vocabulary and before
                                          // the first source, so this second request is out of
                                          // order as soon as it appears.
                                          return build_stream(f); },
       "policy graph request frame was duplicate or out of order"},
      {"vocabulary twice", [=] { std::vector<Frame> f = valid_frames(); f.insert(f.begin() + 2, vocabulary);
                                  // The second vocabulary comes straight after the first, before
                                  // any source frame.
                                  return build_stream(f); },
       "policy graph vocabulary frame was duplicate or out of order"},
      {"vocabulary after a source", [=] { std::vector<Frame> f = valid_frames(); f.push_back(vocabulary);
                                           // Appended after both sources. The vocabulary check is
                                           // the one reported, not a source-order check.
                                           return build_stream(f); },
       "policy graph vocabulary frame was duplicate or out of order"},
      {"source first", [=] { return with_frame(0, source); }, "policy graph source frame was out of order"},
      {"source before vocabulary", [=] { return with_frame(1, source); },
       "policy graph source frame was out of order"},
      {"end first", [] { return build_stream({}); }, "policy graph end frame was out of order"},
      {"end after request only", [=] { return build_stream({request}); }, "policy graph end frame was out of order"},
      {"end of 35 bytes", [=] { Bytes b = stream_prefix({request, vocabulary});
                                // stream_prefix writes no End frame, so this appends one with a
                                // zeroed 35-byte payload after the request and vocabulary. A
                                // 37-byte End frame fails on its budget, while this one gets past
                                // that check and is refused as out of order.
                                append_frame_header(b, 255, 35); b.resize(b.size() + 35); return b; },
       "policy graph end frame was out of order"},
      {"empty request payload", [] { return with_frame(0, Frame{1, {}}); },
       "policy graph request frame was malformed"},
      {"request followed by a second value", [] { return with_frame(0, Frame{1, bytes_of(request_json() + "{}")}); },
       "policy graph request frame was malformed"},
      {"request schema 3", [] { return with_frame(0, Frame{1, bytes_of(request_json(3))}); },
       "policy graph request schema was unsupported"},
      {"vocabulary not an object", [] { return with_frame(1, Frame{2, bytes_of("[\"r\"]")}); },
       "policy graph vocabulary frame was malformed"},
      {"source count in end frame", [] { return build_stream(valid_frames(), 3); },
       "policy graph stream manifest did not match"},
      {"digest in end frame", [] { Bytes b = build_stream(valid_frames()); b[b.size() - 1] ^= 1; return b; },
       "policy graph stream manifest did not match"},
      {"frame bytes changed after digest", [] { Bytes b = build_stream(valid_frames());
                                                 // Alters one byte of the vocabulary's "rev-1" after
                                                 // build_stream has computed the End digest. The JSON
                                                 // still parses, so only the manifest comparison can
                                                 // fail.
                                                 b[find_text(b, "rev-1")] = 'R';
                                                 return b; },
       "policy graph stream manifest did not match"},
      {"trailing byte", [] { Bytes b = build_stream(valid_frames()); b.push_back(0); return b; },
       "policy graph stream had trailing bytes"},
      {"stops after a source", [] { return stream_prefix(valid_frames()); }, "policy graph frame header was truncated"},
      {"eleven bytes after a source", [] { Bytes b = stream_prefix(valid_frames()); b.resize(b.size() + 11); return b; },
       "policy graph frame header was truncated"},
      // Source frame payloads.
      {"identifier invalid", [] { return with_source({.identifier = "/__pellora_graph_source/one"}); },
       "policy graph source identifier was invalid"},
      {"identifier duplicated", [] { return with_source({.identifier = valid_source_a().identifier}); },
       "policy graph source identifier was duplicated"},
      {"duplicate with trailing bytes", [] {
         // The identifier repeats source a's, but the extra byte is what gets reported. Uniqueness
         // is checked only after the payload has decoded fully.
         SourceSpec s = valid_source_a(); s.trailing = Bytes{0}; return with_source(s); },
       "policy graph source frame had trailing bytes"},
      {"identifier length cut short", [] { return with_frame(2, Frame{3, {1, 0, 0}}); },
       "policy graph source identifier was truncated"},
      {"identifier over budget", [] { return with_frame(2, Frame{3, {1, 0, 1, 0}}); },
       "policy graph source identifier exceeded its byte budget"},
      {"identifier bytes cut short", [] { return with_frame(2, Frame{3, {5, 0, 0, 0, '/'}}); },
       "policy graph source identifier was truncated"},
      {"identifier not UTF-8", [] { return with_source({.identifier = "/__pellora_graph_source/a/\xff"}); },
       "policy graph source identifier was not UTF-8"},
      {"digest cut short", [] { return with_source({.cut_after_identifier = 31}); },
       "policy graph source digest was truncated"},
      {"content length cut short", [] { return with_source({.cut_after_identifier = 32 + 7}); },
       "policy graph source content length was truncated"},
      {"content over budget", [] { return with_source({.declared_content_length = MAX_SOURCE_CONTENT_BYTES + 1}); },
       "policy graph source content exceeded its byte budget"},
      {"correction count cut short", [] { return with_source({.cut_after_identifier = 32 + 8 + 3}); },
       "policy graph source correction count was truncated"},
      {"correction count over budget before content",
       [] { return with_source({.content = "\xff", .declared_correction_count = MAX_SOURCE_CORRECTIONS + 1}); },
       "policy graph correction count exceeded its budget"},
      {"content cut short", [] { return with_source({.declared_content_length = 1000}); },
       "policy graph source content was truncated"},
      {"content not UTF-8 and digest wrong", [] { return with_source({.content = "a\xc0\x80", .digest = Sha256Digest{}}); },
       "policy graph source content was not UTF-8"},
      {"digest wrong", [] { return with_source({.digest = Sha256Digest{}}); },
       "policy graph source digest did not match its bytes"},
      {"label over budget",
       [] { return with_source({.corrections = {{std::string(MAX_SOURCE_TEXT_FIELD_BYTES + 1, 'x'), "Ann"}}}); },
       "policy graph speaker label exceeded its byte budget"},
      {"label not UTF-8", [] { return with_source({.corrections = {{"\xed\xa0\x80", "Ann"}}}); },
       "policy graph speaker label was not UTF-8"},
      {"fewer corrections than declared",
       [] { return with_source({.corrections = {{"S1", "Ann"}}, .declared_correction_count = 2}); },
       "policy graph speaker label was truncated"},
      {"name cut short", [] { SourceSpec s{.corrections = {{"S1", "Ann"}}}; s.cut_at_end = 1; return with_source(s); },
       "policy graph speaker name was truncated"},
      {"more bytes than declared corrections",
       [] { return with_source({.corrections = {{"S1", "Ann"}}, .declared_correction_count = 0}); },
       "policy graph source frame had trailing bytes"},
  };
}

// ASSERT_FALSE returns from the test, so the first case that is accepted ends the loop and the
// cases after it are not run.
TEST(PolicyGraphStreamTest, RefusesEachBrokenCheckWithItsMessage) {
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    // The built bytes are a temporary gone after this statement. The result owns its data, so
    // nothing in it refers back to them.
    Result<PolicyGraphStreamContents> result = read_policy_graph_stream(c.build());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(PolicyGraphStreamTest, ReadsTheValidStreamWhole) {
  const Bytes bytes = build_stream(valid_frames());
  Result<PolicyGraphStreamContents> result = read_policy_graph_stream(bytes);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->request_frame.schema_version, 2u);
  EXPECT_EQ(result->request_frame.request_nonce, test_nonce());
  EXPECT_EQ(result->vocabulary_frame.correction_revision, "rev-1");
  ASSERT_EQ(result->sources.size(), 2u);
  const graph::PolicyGraphSource& a = result->sources[0];
  EXPECT_EQ(a.identifier, valid_source_a().identifier);
  EXPECT_EQ(a.content, valid_source_a().content);
  // Equal to a fresh SHA-256 of the content, so the digest the frame declared is the one stored on
  // the source.
  EXPECT_EQ(a.content_sha256, sha256_or_throw(bytes_of(valid_source_a().content)));
  ASSERT_EQ(a.corrections.size(), 2u);
  EXPECT_EQ(a.corrections[1].speaker_label, "Speaker 2");
  EXPECT_EQ(a.corrections[1].speaker_name, "Bo Li");
  // Components containing dots are accepted, as long as none is exactly "." or "..".
  EXPECT_EQ(result->sources[1].identifier, "/__pellora_graph_source/b/c.d/e.md");
  EXPECT_TRUE(result->sources[1].corrections.empty());
  // The manifest covers everything between the magic and the End frame's header.
  EXPECT_EQ(result->manifest_sha256, sha256_or_throw(std::span(bytes).subspan(8, bytes.size() - 8 - 48)));
}

// With only the request and vocabulary kept, build_stream's End frame declares zero sources, and
// the stream is complete.
TEST(PolicyGraphStreamTest, AcceptsAStreamWithoutSources) {
  std::vector<Frame> frames = valid_frames();
  frames.resize(2);
  Result<PolicyGraphStreamContents> result = read_policy_graph_stream(build_stream(frames));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->sources.empty());
}

// Each value sits exactly at its limit; the one-over versions in stream_cases fail. Sources 2 and
// 3 follow the two valid ones.
TEST(PolicyGraphStreamTest, FieldsAtTheirLimitsAreAccepted) {
  std::vector<Frame> frames = valid_frames();
  frames.push_back(source_frame({.identifier = "/__pellora_graph_source/limits/x",
                                 .corrections = {{std::string(MAX_SOURCE_TEXT_FIELD_BYTES, 'L'),
                                                  std::string(MAX_SOURCE_TEXT_FIELD_BYTES, 'N')}}}));
  SourceSpec many{.identifier = "/__pellora_graph_source/limits/y"};
  many.corrections.assign(MAX_SOURCE_CORRECTIONS, {"S", "N"});
  frames.push_back(source_frame(many));
  Result<PolicyGraphStreamContents> result = read_policy_graph_stream(build_stream(frames));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->sources[2].corrections[0].speaker_label.size(), MAX_SOURCE_TEXT_FIELD_BYTES);
  EXPECT_EQ(result->sources[3].corrections.size(), MAX_SOURCE_CORRECTIONS);
}

// After removing the two valid sources, this builds exactly MAX_POLICY_GRAPH_SOURCES sources with
// distinct identifiers, then adds one frame more.
TEST(PolicyGraphStreamTest, SourceCountIsCappedBeforeTheExtraPayloadIsDecoded) {
  std::vector<Frame> frames = valid_frames();
  frames.resize(2);
  for (size_t i = 0; i < MAX_POLICY_GRAPH_SOURCES; ++i) {
    frames.push_back(source_frame({.identifier = "/__pellora_graph_source/n/" + std::to_string(i)}));
  }
  Result<PolicyGraphStreamContents> full = read_policy_graph_stream(build_stream(frames));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->sources.size(), MAX_POLICY_GRAPH_SOURCES);

  frames.push_back(Frame{3, {0xff}});  // would be "truncated" if it were decoded
  // Because the count message appears and not "truncated", the count is checked on the frame
  // header before the extra frame's payload is decoded.
  Result<PolicyGraphStreamContents> over = read_policy_graph_stream(build_stream(frames));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "policy graph source count exceeded its budget");
}

TEST(PolicyGraphStreamTest, InputBudgetHoldsForTheWholeInputAndForEachFrameEnd) {
  // One byte over fails before any header is read. At exactly the budget the whole-input check
  // passes and the 'x' bytes then fail as invalid magic, so the bound is inclusive.
  Bytes input(MAX_POLICY_GRAPH_INPUT_BYTES + 1, 'x');
  EXPECT_EQ(read_policy_graph_stream(input).error(), "policy graph input exceeded its byte budget");
  input.pop_back();
  EXPECT_EQ(read_policy_graph_stream(input).error(), "policy graph stream header was invalid");

  // Request, a vocabulary of 16 MiB and two sources of 32 MiB each leave no room for a third
  // source of 32 MiB: its declared end lies past the input budget, which is checked before
  // the payload's presence.
  std::vector<Frame> frames = {valid_frames()[0], Frame{2, padded_vocabulary(MAX_VOCABULARY_FRAME_BYTES)}};
  // Each source is padded to exactly MAX_SOURCE_FRAME_BYTES, as the ASSERT confirms.
  for (const char* id : {"/__pellora_graph_source/big/1", "/__pellora_graph_source/big/2"}) {
    frames.push_back(source_frame(full_size_source(id, MAX_SOURCE_FRAME_BYTES)));
    ASSERT_EQ(frames.back().payload.size(), MAX_SOURCE_FRAME_BYTES);
  }
  Bytes big = stream_prefix(frames);
  // Only the header of the third source is written; its payload is never appended.
  append_frame_header(big, 3, MAX_SOURCE_FRAME_BYTES);
  ASSERT_LE(big.size(), MAX_POLICY_GRAPH_INPUT_BYTES);
  // big itself is within the budget, so this error comes from the third frame's declared end
  // crossing MAX_POLICY_GRAPH_INPUT_BYTES. It is reported ahead of the payload truncation that
  // would otherwise be found.
  EXPECT_EQ(read_policy_graph_stream(big).error(), "policy graph input exceeded its byte budget");
}

// Content is checked a word at a time over ASCII; bad bytes must be found wherever they fall against
// the word boundaries, and sequences next to ASCII must still be checked whole.
TEST(PolicyGraphStreamTest, ContentIsCheckedAsUtf8WhereverTheBadByteFalls) {
  // Runs of eight ASCII bytes move the other bytes across 8-byte boundaries. For example, in the
  // fourth case the bad byte falls at offset 16, the start of the third word. In the fifth, the
  // lead byte ends the first word and the ASCII byte that breaks it starts the second.
  const std::string ascii8(8, 'a');
  const struct {
    std::string content;
    bool valid;
  } cases[] = {
      {ascii8 + ascii8 + "abc", true},
      {ascii8 + "\xc3\xa9" + ascii8 + "\xf0\x9f\x98\x80\xc3\xa9", true},
      {"\xe2\x82\xac" + ascii8, true},
      {ascii8 + ascii8 + "\xff" + "abc", false},
      {"abcdefg\xc3" + std::string("A") + ascii8, false},  // lead byte followed by ASCII
      {ascii8 + "\xc3", false},                            // sequence cut by the end
      {ascii8 + "\xed\xa0\x80", false},                  // surrogate
      {ascii8 + "\xc0\x80" + ascii8, false},              // overlong
      {"abc\x80" + ascii8, false},                         // lone continuation byte
      {ascii8 + "\xc3\xa9\xa9", false},                  // continuation after a full sequence
  };
  for (const auto& c : cases) {
    // Only the content differs from a passing source, so each valid case passes whole and each
    // invalid one fails on its UTF-8 check.
    Result<PolicyGraphStreamContents> result = read_policy_graph_stream(with_source({.content = c.content}));
    if (c.valid) {
      EXPECT_TRUE(result.ok()) << ::testing::PrintToString(c.content);
    } else {
      ASSERT_FALSE(result.ok()) << ::testing::PrintToString(c.content);
      EXPECT_EQ(result.error(), "policy graph source content was not UTF-8");
    }
  }
}

// "/a/..b" passes because only components exactly equal to "." or ".." are refused. The case built
// with an explicit length of 30 keeps its embedded zero byte, which the const char* constructor
// alone would stop at.
TEST(SourceIdentifierTest, FollowsTheRootAndComponentRules) {
  const struct {
    std::string identifier;
    bool valid;
  } cases[] = {
      {"/__pellora_graph_source/a/b.md", true},
      {"/__pellora_graph_source/a/b/notes.v2.md", true},
      {"/__pellora_graph_source/a/..b", true},
      {"/__pellora_graph_source/a", false},
      {"/__pellora_graph_source", false},
      {"/__pellora_graph_source/", false},
      {"__pellora_graph_source/a/b", false},
      {"/__pellora_graph_source//a/b", false},
      {"/__pellora_graph_source/a//b", false},
      {"/__pellora_graph_source/a/b/", false},
      {"/__pellora_graph_source/./b", false},
      {"/__pellora_graph_source/a/..", false},
      {"/__pellora_graph_source/a/./b", false},
      {"/__pellora_graph_sources/a/b", false},
      {"/other/__pellora_graph_source/a/b", false},
      {"//__pellora_graph_source/a/b", false},
      {"/__pellora_graph_source/a\\b/c", false},
      {std::string("/__pellora_graph_source/a/b\0c", 30), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_source_identifier(c.identifier), c.valid) << c.identifier;
  }
}

TEST(PrefixedTextTest, MovesOnlyOnSuccess) {
  Bytes payload;
  // Layout: a u32 of 3 and "abc" (7 bytes), then a u32 of 2 followed by only one byte, 'd'.
  append_u32_le(payload, 3);
  payload.insert(payload.end(), {'a', 'b', 'c'});
  append_u32_le(payload, 2);
  payload.push_back('d');
  ByteCursor cursor(payload);
  Result<std::string> first = read_prefixed_text(cursor, "speaker name");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "abc");
  EXPECT_EQ(read_prefixed_text(cursor, "speaker name").error(), "policy graph speaker name was truncated");
  // The failed read leaves the cursor at 7, just past "abc". That is why read_correction_count
  // next reads the u32 value 2 from the same place.
  EXPECT_EQ(cursor.position(), 7u);
  Result<uint32_t> count = read_correction_count(cursor);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2u);
  // The cursor is now at 11, with only 'd' left, which is fewer than the four bytes a count needs.
  EXPECT_EQ(read_correction_count(cursor).error(), "policy graph source correction count was truncated");
}

}  // namespace
}  // namespace pellora::graph_worker
