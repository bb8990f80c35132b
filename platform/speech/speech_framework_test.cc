/*
 * Checks the speech library's exported symbols, its start-up loading, the version check, nested
 * Task waits and how thrown exceptions become results, and the stream's ordering of values before
 * its error. Further tests cover the audio converter's scaling, resampling, partial output and
 * refusals, then asset status and analyzer failures. SpeechFrameworkModels points the model root
 * at a temporary directory for its tests and restores the default afterwards. Tests outside that
 * fixture see the default root.
 */
#include "platform/speech/speech_framework.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/speech/framework_loader.h"

namespace pellora::platform::speech {
namespace {

namespace fs = std::filesystem;

TEST(SpeechFramework, ExportsItsTypesByName) {
  for (const char* name :
       {"SpeechModule_protocol_descriptor", "SpeechTranscriber_type_descriptor",
        "SpeechTranscriber_Result_type_descriptor", "SpeechTranscriber_ReportingOption_type_descriptor",
        "SpeechTranscriber_ResultAttributeOption_type_descriptor", "SpeechAnalyzer_Options_type_descriptor",
        "AnalyzerInput_type_descriptor", "DictationTranscriber_ContentHint_type_descriptor",
        "SpeechTranscriber_SpeechModule_conformance"}) {
    // RTLD_DEFAULT searches every loaded image; a null address means the name is not exported
    // anywhere.
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

TEST(SpeechFramework, IsOpenedAtStartFromBesideTheProgram) {
  EXPECT_TRUE(speech_framework_loaded());
  const std::optional<std::string> path = loaded_speech_framework_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).filename(), SPEECH_FRAMEWORK_LIBRARY);
  EXPECT_TRUE(fs::exists(*path));
  // Even a bogus path succeeds, because a second load does nothing once the library is open.
  EXPECT_TRUE(load_speech_framework("nowhere"));  // already loaded: nothing more happens
}

TEST(SpeechFramework, ReportsSystemVersion26) {
  EXPECT_TRUE(system_version_at_least(26, 0, 0));
  EXPECT_TRUE(system_version_at_least(11, 5, 9));
  EXPECT_FALSE(system_version_at_least(26, 0, 1));
  EXPECT_FALSE(system_version_at_least(27, 0, 0));
}

// nest(12) chains 12 tasks, each waiting on the next and adding 1. The innermost call adds 0 off
// the caller's thread or -1 on it. A total of 12 shows that no wait deadlocked and that the
// deepest call ran on a pool thread.
TEST(SpeechFramework, TasksRunOnThePoolAndTasksAwaitingTasksFinish) {
  const std::thread::id caller = std::this_thread::get_id();
  // More nested waits than the pool has threads: waiting pool threads run what they wait for.
  std::function<int(int)> nest = [&](int depth) -> int {
    if (depth == 0) return std::this_thread::get_id() == caller ? -1 : 0;
    // value() blocks here, so nest outlives every task that calls it.
    return Task<int>::start([&nest, depth] { return nest(depth - 1); }).value() + 1;
  };
  EXPECT_EQ(nest(12), 12);
}

TEST(SpeechFramework, ATaskThatThrowsFailsInsteadOfEndingTheProcess) {
  // Tasks with an error to give give it; others hand the exception to whoever awaits them.
  Status failed = Task<Status>::start([]() -> Status { throw std::bad_alloc(); }).value();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The speech framework ran out of memory.");
  Result<int> also = Task<Result<int>>::start([]() -> Result<int> { throw std::length_error("too long"); }).value();
  ASSERT_FALSE(also.ok());
  EXPECT_EQ(also.error(), "The speech framework failed: too long");
  // A plain int has nowhere to put an error, so value() rethrows the exception.
  Task<int> plain = Task<int>::start([]() -> int { throw std::bad_alloc(); });
  EXPECT_THROW(plain.value(), std::bad_alloc);
}

TEST(SpeechFramework, StreamDeliversBufferedValuesBeforeItsError) {
  AsyncStream<int> stream;
  stream.yield(1);
  stream.yield(2);
  stream.finish("broken");
  // This value comes after finish, so next() never returns it; the buffered 1 and 2 come out
  // before the error.
  stream.yield(3);  // after the end: dropped
  EXPECT_EQ(**stream.next(), 1);
  EXPECT_EQ(**stream.next(), 2);
  auto end = stream.next();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "broken");
}

// The frame length is set to the sample count, so exactly the copied samples are content.
std::shared_ptr<PcmBuffer> float_buffer(double rate, const std::vector<float>& samples) {
  auto buffer = PcmBuffer::make(*AudioFormat::standard(rate, 1), static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->float_channel_data(0));
  buffer->set_frame_length(static_cast<uint32_t>(samples.size()));
  return buffer;
}

// Converts `in` in one call into a buffer of `capacity` frames and returns the 16-bit samples.
std::vector<int16_t> convert_to_int16(const std::shared_ptr<PcmBuffer>& in, double rate, uint32_t capacity,
                                      ConverterOutputStatus expected = ConverterOutputStatus::endOfStream) {
  const AudioFormat target{rate, 1, CommonFormat::int16, true};
  auto converter = make_audio_converter(in->format(), target);
  EXPECT_NE(converter, nullptr);
  auto out = PcmBuffer::make(target, capacity);
  bool given = false;
  std::optional<std::string> error;
  const ConverterOutputStatus status =
      converter->convert(*out, &error, [&](uint32_t, ConverterInputStatus* s) -> std::shared_ptr<PcmBuffer> {
        // Gives `in` once, then reports end of stream, so a single convert call drains it.
        if (given) {
          *s = ConverterInputStatus::endOfStream;
          return nullptr;
        }
        given = true;
        *s = ConverterInputStatus::haveData;
        return in;
      });
  EXPECT_EQ(status, expected);
  // Only the first frame_length samples are returned, not the whole capacity.
  return {out->int16_channel_data(0), out->int16_channel_data(0) + out->frame_length()};
}

TEST(SpeechFramework, ConverterScalesClipsAndResamples) {
  struct Case {
    const char* name;
    std::vector<float> in;
    double to_rate;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      {"same rate, clipped beyond one", {0.0f, 0.5f, -1.0f, 1.0f, 1.5f, -2.0f, 0.25f / 32768, -0.5f / 32768},
       16'000, {0, 16384, -32768, 32767, 32767, -32768, 0, -1}},
      {"up to 48 kHz, interpolated", {0.0f, 0.75f}, 48'000, {0, 8192, 16384, 24576, 24576, 24576}},
      {"down to 8 kHz, every other sample", {0.1f, 0.9f, 0.2f, 0.9f, 0.3f}, 8'000, {3277, 6554, 9830}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_to_int16(float_buffer(16'000, c.in), c.to_rate, 64), c.out);
  }
  // 16,000 frames become exactly 48,000.
  EXPECT_EQ(convert_to_int16(float_buffer(16'000, std::vector<float>(16'000, 0.5f)), 48'000, 48'001).size(), 48'000u);
}

// With room for 2 of 3 frames, the first call fills 2 and reports haveData. The held third frame
// comes out on the next call, which ends the stream even though the input block gives nothing new.
TEST(SpeechFramework, ConverterKeepsWhatDidNotFitForTheNextCall) {
  const auto in = float_buffer(16'000, {0.5f, 0.5f, 0.5f});
  const AudioFormat target{16'000, 1, CommonFormat::int16, true};
  auto converter = make_audio_converter(in->format(), target);
  auto out = PcmBuffer::make(target, 2);
  bool given = false;
  auto block = [&](uint32_t, ConverterInputStatus* s) -> std::shared_ptr<PcmBuffer> {
    *s = given ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
    return std::exchange(given, true) ? nullptr : in;
  };
  EXPECT_EQ(converter->convert(*out, nullptr, block), ConverterOutputStatus::haveData);
  EXPECT_EQ(out->frame_length(), 2u);
  EXPECT_EQ(converter->convert(*out, nullptr, block), ConverterOutputStatus::endOfStream);
  EXPECT_EQ(out->frame_length(), 1u);
}

TEST(SpeechFramework, ConverterRefusesWhatItCannotConvert) {
  const AudioFormat mono = *AudioFormat::standard(16'000, 1);
  // Two input channels and a zero target rate are both refused when the converter is made, with
  // null returned.
  EXPECT_EQ(make_audio_converter(*AudioFormat::standard(16'000, 2), mono), nullptr);
  EXPECT_EQ(make_audio_converter(mono, AudioFormat{0, 1, CommonFormat::int16, true}), nullptr);

  auto converter = make_audio_converter(mono, AudioFormat{16'000, 1, CommonFormat::int16, true});
  auto out = PcmBuffer::make(AudioFormat{16'000, 1, CommonFormat::int16, true}, 4);
  std::optional<std::string> error;
  // The converter was made for 16 kHz input, so an 8 kHz buffer fed in mid-stream gives error
  // status and fills the message.
  const auto wrong_rate = float_buffer(8'000, {0.5f});
  EXPECT_EQ(converter->convert(*out, &error,
                               [&](uint32_t, ConverterInputStatus* s) {
                                 *s = ConverterInputStatus::haveData;
                                 return wrong_rate;
                               }),
            ConverterOutputStatus::error);
  EXPECT_TRUE(error.has_value());
}

// A model root of the test's own, with the model files present or not.
class SpeechFrameworkModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and remove_all first clears any
    // leftovers. en-us/en-us exists but without mdef, so en-US starts as supported.
    root_ = fs::temp_directory_path() / ("pellora-speech-models-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "en-us" / "en-us");
    set_speech_model_root_for_testing(root_.string());
  }
  void TearDown() override {
    // Restores the default root so later tests look in the usual place.
    set_speech_model_root_for_testing("/usr/share/pocketsphinx/model");
    fs::remove_all(root_);
  }
  void add_model_files() {
    // The files are created empty, since only their presence as regular files is checked.
    for (const char* file : {"en-us/mdef", "en-us.lm.bin", "cmudict-en-us.dict"}) std::ofstream(root_ / "en-us" / file);
  }
  fs::path root_;
};

AssetStatus status_of(const std::string& locale) {
  // Wraps a single transcriber with no options and waits for the status.
  return asset_inventory_status({make_speech_transcriber(locale, {}, {}, {})}).value();
}

TEST_F(SpeechFrameworkModels, LocaleIsInstalledExactlyWhenItsModelFilesArePresent) {
  EXPECT_EQ(status_of("en-US"), AssetStatus::supported);
  add_model_files();
  for (const char* locale : {"en-US", "en_us", "EN-us"}) EXPECT_EQ(status_of(locale), AssetStatus::installed) << locale;
  // Only an exact "en-us" after canonicalisation has models, so "en" and the empty string are
  // unsupported.
  for (const char* locale : {"en-GB", "de-DE", "en", ""}) EXPECT_EQ(status_of(locale), AssetStatus::unsupported) << locale;
  // Nothing can be downloaded: there is never an installation request.
  auto request = asset_installation_request({make_dictation_transcriber("en-US", {}, {}, {}, {})}).value();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(*request, nullptr);
}

TEST_F(SpeechFrameworkModels, AnalysisWithoutTheModelEndsTheResultsWithItsError) {
  // The fixture root holds no model files, so analysis must fail. The same error must end both the
  // analyze result and the module's stream.
  auto module = make_speech_transcriber("en-US", {}, {}, {ResultAttributeOption::audioTimeRange});
  auto analyzer = make_speech_analyzer({module}, std::nullopt);
  auto inputs = std::make_shared<AsyncStream<AnalyzerInput>>();
  const AudioFormat int16_format{16'000, 1, CommonFormat::int16, true};
  // 160 frames are 10 ms at 16 kHz.
  auto buffer = PcmBuffer::make(int16_format, 160);
  buffer->set_frame_length(160);
  inputs->yield(AnalyzerInput{buffer, MediaTime::make(0, 16'000)});
  inputs->finish();
  auto analyzed = analyzer->analyze_sequence(inputs).value();
  ASSERT_FALSE(analyzed.ok());
  EXPECT_EQ(analyzed.error(), "No speech model is installed for the locale \"en-US\".");
  auto results = module->results()->next();
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error(), analyzed.error());
}

TEST(SpeechFramework, AnalyzerWantsSixteenBitMonoAndRefusesOtherInput) {
  auto module = make_dictation_transcriber("en-US", {}, {}, {}, {});
  // The float format being considered does not change the answer, which is 16-bit.
  auto format = best_available_audio_format({module}, AudioFormat::standard(16'000, 1)).value();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->sample_rate, 16'000);
  EXPECT_EQ(format->channel_count, 1u);
  EXPECT_EQ(format->common_format, CommonFormat::int16);
  EXPECT_FALSE(best_available_audio_format({}, std::nullopt).value().has_value());

  auto inputs = std::make_shared<AsyncStream<AnalyzerInput>>();
  // A float buffer is refused, since the analyzer takes only 16-bit input.
  inputs->yield(AnalyzerInput{float_buffer(16'000, {0.5f}), MediaTime::make(0, 16'000)});
  inputs->finish();
  auto analyzer = make_speech_analyzer({module}, std::nullopt);
  EXPECT_FALSE(analyzer->analyze_sequence(inputs).value().ok());

  // No audio at all: no last sample time.
  auto module2 = make_dictation_transcriber("en-US", {}, {}, {}, {});
  auto empty = std::make_shared<AsyncStream<AnalyzerInput>>();
  empty->finish();
  // The stream is finished before any input, so analysis succeeds but has no last sample time.
  auto analyzed = make_speech_analyzer({module2}, std::nullopt)->analyze_sequence(empty).value();
  ASSERT_TRUE(analyzed.ok());
  EXPECT_FALSE(analyzed->has_value());
}

}  // namespace
}  // namespace pellora::platform::speech
