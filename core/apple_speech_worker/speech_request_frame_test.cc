/*
 * Drives read_speech_request_frame through frames built by the speech_frame helpers and compares
 * only "ok" or the error text, so each case shows which check fires first. The tests cover the
 * order of the checks, the object and array forms of the metadata, the decoded values and exact
 * sample bits, the finite test on each class of float, and acceptance of the largest frame.
 */
#include "core/apple_speech_worker/speech_request_frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "core/apple_speech_worker/testing/speech_frames.h"

namespace pellora::apple_speech_worker {
namespace {

// The texts the reader returns, in the order its checks run.
constexpr char MAGIC_TEXT[] = "Apple Speech request magic was invalid";
constexpr char BUDGET_TEXT[] = "Apple Speech metadata exceeded its byte budget";
constexpr char TRUNCATED_TEXT[] = "Apple Speech metadata frame was truncated";
constexpr char INVALID_TEXT[] = "Apple Speech metadata was invalid";
constexpr char SCHEMA_TEXT[] = "Apple Speech metadata violated its schema or sample budget";
constexpr char LENGTH_TEXT[] = "Apple Speech audio length did not match its exact sample capability";
constexpr char NON_FINITE_TEXT[] = "Apple Speech audio contained a non-finite sample";

constexpr uint32_t ONE = 0x3f800000;  // 1.0f

// Reducing the result to a string lets a success and each failure sit in one table and be compared
// the same way.
std::string outcome(const std::vector<uint8_t>& request) {
  auto decoded = read_speech_request_frame(request);
  return decoded.ok() ? "ok" : decoded.error();
}

// Samples are copies of 1.0, which is finite, so only the header, metadata or length can make such
// a frame fail.
std::vector<uint8_t> with_metadata(const std::string& metadata, size_t samples = 1) {
  return speech_frame(metadata, std::vector<uint32_t>(samples, ONE));
}

struct FrameCase {
  const char* name;
  std::vector<uint8_t> request;
  std::string expected;
};

TEST(SpeechRequestFrame, ChecksInOrderWithTheirTexts) {
  auto valid = with_metadata(metadata_json(1));
  // One byte short of the 12 bytes of magic and length, so the reads fail before any byte is
  // compared.
  auto eleven = valid;
  eleven.resize(11);
  auto wrong_magic = valid;
  wrong_magic[6] = '2';
  auto magic_without_zero = valid;
  // The eighth magic byte must be the zero byte; a space there is refused.
  magic_without_zero[7] = ' ';
  // Length 0 with a magic that is also wrong: the magic is checked first.
  auto wrong_magic_and_length = speech_frame("", {}, 0);
  wrong_magic_and_length[0] = 'X';

  // Exactly 4,096 bytes: three whitespace characters, the JSON, then spaces up to the budget, all
  // accepted as whitespace around one value.
  std::string padded = metadata_json(1);
  padded = "\t\r\n" + padded + std::string(4096 - padded.size() - 3, ' ');
  // One byte over the budget, so the length check fires before any parsing.
  std::string too_long = metadata_json(1);
  too_long += std::string(4097 - too_long.size(), ' ');

  // "metadata past the end" claims 4,096 bytes that are not there, and "one byte past" gives
  // length 3 for the 2-byte "{}". Sample count 9,600,001 with no sample bytes fails on the schema
  // and not on the length, which shows the budget is checked first.
  const std::vector<FrameCase> cases = {
      {"empty", {}, MAGIC_TEXT},
      {"eleven bytes", eleven, MAGIC_TEXT},
      {"twelve bytes of wrong magic", std::vector<uint8_t>(12, 'P'), MAGIC_TEXT},
      {"wrong magic", wrong_magic, MAGIC_TEXT},
      {"magic without its zero byte", magic_without_zero, MAGIC_TEXT},
      {"magic before length", wrong_magic_and_length, MAGIC_TEXT},
      {"length 0", speech_frame("", {ONE}, 0), BUDGET_TEXT},
      {"length 4097", with_metadata(too_long), BUDGET_TEXT},
      {"length 0xffffffff", speech_frame(metadata_json(1), {ONE}, 0xffffffff), BUDGET_TEXT},
      {"length 4096 with whitespace around", with_metadata(padded), "ok"},
      {"metadata past the end", speech_frame(metadata_json(1), {}, 4096), TRUNCATED_TEXT},
      {"metadata one byte past the end", speech_frame("{}", {}, 3), TRUNCATED_TEXT},
      {"zero byte after the value", with_metadata(metadata_json(1) + std::string(1, '\0')), INVALID_TEXT},
      {"second value", with_metadata(metadata_json(1) + "{}"), INVALID_TEXT},
      {"schema version 2", with_metadata(R"({"schemaVersion":2,"mode":"speech","locale":"en-US",)"
                                         R"("ensureAssets":false,"sampleRateHz":16000,"sampleCount":1})"),
       SCHEMA_TEXT},
      {"sample rate 48000", with_metadata(R"({"schemaVersion":1,"mode":"speech","locale":"en-US",)"
                                          R"("ensureAssets":false,"sampleRateHz":48000,"sampleCount":1})"),
       SCHEMA_TEXT},
      {"sample count 0", with_metadata(metadata_json(0), 0), SCHEMA_TEXT},
      {"sample count 9600001", with_metadata(metadata_json(9'600'001), 0), SCHEMA_TEXT},
      {"schema before metadata form", with_metadata(metadata_json(0, R"(,"x":1)"), 0), SCHEMA_TEXT},
      {"one sample byte missing", [] { auto r = with_metadata(metadata_json(2), 2); r.pop_back(); return r; }(),
       LENGTH_TEXT},
      {"one sample byte extra", [] { auto r = with_metadata(metadata_json(2), 2); r.push_back(0); return r; }(),
       LENGTH_TEXT},
      {"no samples", with_metadata(metadata_json(1), 0), LENGTH_TEXT},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.request), c.expected) << c.name;
}

TEST(SpeechRequestFrame, MetadataForms) {
  const std::string head = R"("schemaVersion":1,"mode":"speech","locale":"en-US","ensureAssets":false,)"
                           R"("sampleRateHz":16000,)";
  // Unknown keys, even with nested values, and keys differing only in case are ignored; a repeated
  // key is refused, even one the reader does not know. Values need their exact type and width: a
  // quoted number, 0 for false, a null mode or echo flag, a negative, fractional or exponent
  // count, 2^64 for the count and 2^32 + 1 for the schema version are refused. The array form is
  // positional with six or seven elements; five, eight or a null seventh are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {metadata_json(1, R"(,"unknown":{"a":[1,null,"x"]})"), "ok"},
      {metadata_json(1, R"(,"Locale":3)"), "ok"},
      {metadata_json(1, R"(,"transportAcceptanceEcho":true)"), "ok"},
      {metadata_json(1, R"(,"transportAcceptanceEcho":null)"), INVALID_TEXT},
      {metadata_json(1, R"(,"locale":"de-DE")"), INVALID_TEXT},
      {metadata_json(1, R"(,"unknown":1,"unknown":2)"), INVALID_TEXT},
      {R"({"schemaVersion":"1","mode":"speech","locale":"en-US","ensureAssets":false,"sampleRateHz":16000,)"
       R"("sampleCount":1})",
       INVALID_TEXT},
      {R"({"schemaVersion":1,"mode":"speech","ensureAssets":false,"sampleRateHz":16000,"sampleCount":1})",
       INVALID_TEXT},
      {R"({"schemaVersion":1,"mode":"Speech","locale":"en-US","ensureAssets":false,"sampleRateHz":16000,)"
       R"("sampleCount":1})",
       INVALID_TEXT},
      {R"({"schemaVersion":1,"mode":null,"locale":"en-US","ensureAssets":false,"sampleRateHz":16000,)"
       R"("sampleCount":1})",
       INVALID_TEXT},
      {R"({"schemaVersion":1,"mode":"speech","locale":"en-US","ensureAssets":0,"sampleRateHz":16000,)"
       R"("sampleCount":1})",
       INVALID_TEXT},
      {"{" + head + R"("sampleCount":-1})", INVALID_TEXT},
      {"{" + head + R"("sampleCount":1.0})", INVALID_TEXT},
      {"{" + head + R"("sampleCount":1e0})", INVALID_TEXT},
      {"{" + head + R"("sampleCount":18446744073709551616})", INVALID_TEXT},
      {R"({"schemaVersion":4294967297,"mode":"speech","locale":"en-US","ensureAssets":false,)"
       R"("sampleRateHz":16000,"sampleCount":1})",
       INVALID_TEXT},
      {R"([1,"speech","en-US",false,16000,1])", "ok"},
      {R"([1,{"dictation":null},"en-US",true,16000,1,true])", "ok"},
      {R"([1,"speech","en-US",false,16000,1,true,true])", INVALID_TEXT},
      {R"([1,"speech","en-US",false,16000])", INVALID_TEXT},
      {R"([1,"speech","en-US",false,16000,1,null])", INVALID_TEXT},
      {R"("speech")", INVALID_TEXT},
      {"[1,\"speech\",\"en-US\",false,16000,1", INVALID_TEXT},
  };
  for (const auto& [metadata, expected] : cases) EXPECT_EQ(outcome(with_metadata(metadata)), expected) << metadata;
}

TEST(SpeechRequestFrame, DecodesValuesAndSampleBits) {
  // Keys in reverse order and the mode in its object form still decode.
  const std::string metadata = R"({"transportAcceptanceEcho":true,"sampleCount":3,"sampleRateHz":16000,)"
                               R"("ensureAssets":true,"locale":"fr-CA","mode":{"dictation":null},"schemaVersion":1})";
  // Negative zero, the smallest subnormal and the largest finite value must come back bit for bit,
  // which equality of floats alone would not show for negative zero.
  const std::vector<uint32_t> bits = {0x80000000, 0x00000001, 0x7f7fffff};
  auto decoded = read_speech_request_frame(speech_frame(metadata, bits));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->mode, AppleSpeechMode::Dictation);
  EXPECT_EQ(decoded->locale, "fr-CA");
  EXPECT_TRUE(decoded->ensure_assets);
  EXPECT_TRUE(decoded->transport_acceptance_echo);
  EXPECT_EQ(decoded->sample_count, 3u);
  ASSERT_EQ(decoded->samples.size(), 3u);
  for (size_t i = 0; i < bits.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(decoded->samples[i]), bits[i]);

  // A plain frame decodes to the speech mode with both flags false.
  auto plain = read_speech_request_frame(with_metadata(metadata_json(1)));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->mode, AppleSpeechMode::Speech);
  EXPECT_FALSE(plain->ensure_assets);
  EXPECT_FALSE(plain->transport_acceptance_echo);
}

TEST(SpeechRequestFrame, EveryNonFiniteSampleIsRefusedAndEveryFiniteOnePasses) {
  struct SampleCase {
    uint32_t bits;
    bool finite;
  };
  // Both sides of the reader's mask test: 0x7f800000 of either sign is the first pattern refused
  // and 0x7f7fffff the last one accepted below it; subnormals and negative zero, with no exponent
  // bits set, pass.
  const std::vector<SampleCase> cases = {
      {0x7f800000, false},  // +infinity
      {0xff800000, false},  // -infinity
      {0x7fc00000, false},  // quiet NaN
      {0xffc00000, false},  // negative quiet NaN
      {0x7f800001, false},  // signalling NaN
      {0xff800001, false},  // negative signalling NaN
      {0x7fffffff, false},  // NaN with every payload bit
      {0x7f7fffff, true},   // largest finite
      {0xff7fffff, true},   // lowest finite
      {0x00000001, true},   // smallest subnormal
      {0x807fffff, true},   // negative subnormal
      {0x80000000, true},   // negative zero
      {0x00000000, true},
  };
  for (const auto& c : cases) {
    // The sample sits between finite ones, so the whole buffer is scanned, not just its ends.
    auto request = speech_frame(metadata_json(3), {ONE, c.bits, ONE});
    EXPECT_EQ(outcome(request), c.finite ? "ok" : NON_FINITE_TEXT) << std::hex << c.bits;
  }
}

TEST(SpeechRequestFrame, LargestRequestIsAccepted) {
  // The largest request: a 12-byte header, 4,096 bytes of metadata padded with spaces and 4 x
  // 9,600,000 sample bytes make 38,404,108.
  constexpr uint64_t count = 9'600'000;
  std::string metadata = metadata_json(count);
  metadata += std::string(4096 - metadata.size(), ' ');
  std::vector<uint8_t> request = speech_frame(metadata, {});
  request.resize(request.size() + 4 * count, 0);
  // The last sample's bytes are 00 00 00 3f, so its bits are 0x3f000000.
  request[request.size() - 1] = 0x3f;  // last sample 0.5
  ASSERT_EQ(request.size(), 38'404'108u);
  auto decoded = read_speech_request_frame(request);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->samples.size(), count);
  EXPECT_EQ(decoded->samples.back(), 0.5f);
}

}  // namespace
}  // namespace pellora::apple_speech_worker
