// The bridge with the speech framework library loaded, as in the speech worker: the probe finds the
// framework, and real recordings are transcribed on the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "native/speech_bridge/transcription_result.h"
#include "native/speech_bridge/analyzer_input.h"
#include "native/speech_bridge/recognition_flow.h"
#include "native/speech_bridge/result_collection.h"
#include "native/speech_bridge/speech_bridge.h"
#include "native/speech_bridge/speech_framework_probe.h"
#include "platform/speech/speech_framework.h"

namespace pellora::speech_bridge {
namespace {

namespace fs = std::filesystem;
namespace speech = platform::speech;

const fs::path RECORDING = fs::path(PELLORA_SPEECH_TEST_DATA) / "librivox/sense_and_sensibility_01_austen_64kb-0930.wav";
const std::vector<std::string> REFERENCE = {"he", "might", "even", "have", "been", "made", "amiable", "himself"};

// The 16-bit samples of a 16 kHz mono WAV file as floats; empty when the file is not there.
std::vector<float> read_recording(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      for (size_t i = at + 8; i + 2 <= std::min<size_t>(bytes.size(), at + 8 + size); i += 2) {
        int16_t v = 0;
        std::memcpy(&v, bytes.data() + i, 2);
        samples.push_back(static_cast<float>(v) / 32768.0f);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// Transcribes through the C entry and reads the answer back with the worker's reader.
BridgeTranscriptionResponse transcribe(const std::vector<float>& samples, const char* mode, const char* locale,
                                          int32_t ensure, std::string* json = nullptr) {
  intptr_t length = 0;
  uint8_t* answer = pellora_apple_speech_transcribe_pcm(samples.data(), static_cast<intptr_t>(samples.size()), mode,
                                                        locale, ensure, &length);
  EXPECT_NE(answer, nullptr);
  if (answer == nullptr) return {};
  const std::string text(reinterpret_cast<const char*>(answer), static_cast<size_t>(length));
  pellora_apple_speech_free_response(answer, length);
  if (json) *json = text;
  auto read = apple_speech_worker::read_apple_speech_transcription_result(
      {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(read.ok()) << read.error() << "\n" << text;
  return read.ok() ? *read : BridgeTranscriptionResponse{};
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

TEST(SpeechRecognition, TheLoadedFrameworkPassesTheProbe) {
  EXPECT_TRUE(speech_framework_types_present(&lookup_loaded_symbol));
  EXPECT_TRUE(running_system_at_least(26, 0, 0));
}

TEST(SpeechRecognition, SpeechAndDictationTranscribeARealRecording) {
  const std::vector<float> samples = read_recording(RECORDING);
  if (samples.empty()) GTEST_SKIP() << "no recording at " << RECORDING;
  const uint64_t recording_ms = samples.size() / 16;

  for (const char* mode : {"speech", "dictation"}) {
    SCOPED_TRACE(mode);
    std::string json;
    const BridgeTranscriptionResponse r = transcribe(samples, mode, "en-US", 1, &json);
    SCOPED_TRACE(json);
    EXPECT_TRUE(r.runtime_supported);
    EXPECT_EQ(r.module_id, std::string(mode) + "-transcriber");
    EXPECT_TRUE(r.ensure_assets);
    EXPECT_EQ(r.asset_status_before, "installed");
    EXPECT_EQ(r.asset_status_after, "installed");
    EXPECT_FALSE(r.error.has_value());
    EXPECT_TRUE(r.notes.empty());

    // Recognition is not exact; most of the reference must be there.
    const std::vector<std::string> words = words_of(r.transcript);
    EXPECT_EQ(r.word_count, words.size());
    const std::set<std::string> heard(words.begin(), words.end());
    size_t found = 0;
    for (const std::string& word : REFERENCE) found += heard.count(word);
    EXPECT_GE(found, REFERENCE.size() * 3 / 4) << r.transcript;

    // Segments in order inside the recording, joined into the transcript.
    ASSERT_FALSE(r.segments.empty());
    std::string joined;
    uint64_t previous_end = 0;
    for (const auto& segment : r.segments) {
      EXPECT_GE(segment.start_ms, previous_end);
      EXPECT_GT(segment.duration_ms, 0u);
      previous_end = segment.start_ms + segment.duration_ms;
      joined += (joined.empty() ? "" : " ") + segment.text;
    }
    EXPECT_LE(previous_end, recording_ms + 10);
    EXPECT_EQ(joined, r.transcript);
    ASSERT_TRUE(r.first_result_elapsed_ms.has_value());
    EXPECT_LE(*r.first_result_elapsed_ms, r.total_elapsed_ms);

    // Dictation finalizes word by word; speech phrase by phrase.
    if (std::string(mode) == "dictation") {
      EXPECT_EQ(r.segments.size(), words.size());
    } else {
      EXPECT_LT(r.segments.size(), words.size());
    }
  }
}

TEST(SpeechRecognition, SpeechAmongQuietKeepsItsPlaceWhateverItsLevel) {
  const std::vector<float> clip = read_recording(RECORDING);
  if (clip.empty()) GTEST_SKIP() << "no recording at " << RECORDING;
  float peak = 0;
  for (float x : clip) peak = std::max(peak, std::fabs(x));
  struct Case {
    const char* name;
    double peak_dbfs;        // the speech's peak
    double background_dbfs;  // RMS of the noise around and under it
    size_t least_words;      // of the reference's
  };
  // At -60 dBFS a peak is 33 steps of 16 bits: the speech is found and placed, but the recogniser
  // hears only a few of its words.
  const Case cases[] = {
      {"after 20 s of room tone", -3, -50, REFERENCE.size() / 2},
      {"from a microphone set far too low", -60, -100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, static_cast<float>(std::pow(10.0, c.background_dbfs / 20)));
    std::vector<float> samples(25 * 16'000 + clip.size());
    for (float& x : samples) x = noise(random);
    const float gain = static_cast<float>(std::pow(10.0, c.peak_dbfs / 20)) / peak;
    for (size_t i = 0; i < clip.size(); ++i) samples[20 * 16'000 + i] += clip[i] * gain;

    const BridgeTranscriptionResponse r = transcribe(samples, "speech", "en-US", 0);
    ASSERT_FALSE(r.segments.empty()) << r.transcript;
    EXPECT_GE(r.segments.front().start_ms, 20'000u);
    EXPECT_LE(r.segments.back().start_ms + r.segments.back().duration_ms, 20'000u + clip.size() / 16);
    const std::vector<std::string> words = words_of(r.transcript);
    const std::set<std::string> heard(words.begin(), words.end());
    size_t found = 0;
    for (const std::string& word : REFERENCE) found += heard.count(word);
    EXPECT_GE(found, c.least_words) << r.transcript;
  }
}

// Rumble or mains hum under the recogniser's band, louder than the speech, with the speech at both
// edges of the recording: every word the decoder hears in the clip alone is still heard.
TEST(SpeechRecognition, SpeechAtTheEdgesIsHeardOverLowRumbleAndHum) {
  const std::vector<float> clip = read_recording(RECORDING);
  if (clip.empty()) GTEST_SKIP() << "no recording at " << RECORDING;
  const std::vector<std::string> alone = words_of(transcribe(clip, "speech", "en-US", 0).transcript);
  ASSERT_FALSE(alone.empty());
  double clip_rms = 0;
  for (float x : clip) clip_rms += double(x) * x;
  clip_rms = std::sqrt(clip_rms / double(clip.size()));

  const size_t GAP = 4 * 16'000;
  for (const double hum_hz : {0.0, 50.0, 60.0}) {
    SCOPED_TRACE(hum_hz == 0 ? "rumble" : "hum");
    // The clip, a gap, the clip again: the recording starts and ends inside speech.
    std::vector<double> low(2 * clip.size() + GAP);
    std::mt19937 random(11);
    std::normal_distribution<double> white(0, 1);
    double stage[4] = {}, sum = 0;
    for (size_t i = 0; i < low.size(); ++i) {
      double x = white(random);
      // Four one-pole low-passes at 40 Hz: nearly all of the rumble lies under 80 Hz.
      for (double& s : stage) x = s += (1 - std::exp(-2 * M_PI * 40 / 16'000.0)) * (x - s);
      low[i] = hum_hz == 0 ? x : std::sin(2 * M_PI * hum_hz * i / 16'000.0) + 0.1 * std::sin(4 * M_PI * hum_hz * i / 16'000.0);
      sum += low[i] * low[i];
    }
    // 6 dB above the speech.
    const double gain = 2 * clip_rms / std::sqrt(sum / double(low.size()));
    std::vector<float> samples(low.size());
    for (size_t i = 0; i < low.size(); ++i) samples[i] = static_cast<float>(low[i] * gain);
    for (size_t i = 0; i < clip.size(); ++i) {
      samples[i] += clip[i];
      samples[clip.size() + GAP + i] += clip[i];
    }

    const BridgeTranscriptionResponse r = transcribe(samples, "speech", "en-US", 0);
    ASSERT_TRUE(r.runtime_supported) << r.error.value_or("");
    std::vector<std::string> first, second;
    for (const auto& segment : r.segments) {
      for (const std::string& word : words_of(segment.text)) {
        (segment.start_ms < (clip.size() + GAP / 2) / 16 ? first : second).push_back(word);
      }
    }
    for (const std::vector<std::string>* heard : {&first, &second}) {
      const std::multiset<std::string> got(heard->begin(), heard->end());
      size_t kept = 0;
      for (const std::string& word : alone) kept += got.count(word) > 0;
      EXPECT_GE(kept, alone.size() * 3 / 4) << r.transcript;
    }
  }
}

// The speech worker gives recognition a deadline before its wall-clock ceiling. A recording that cannot
// be finished by then is answered with a failure, whether the deadline passed before recognition
// started or while it ran; one that can is answered as without a deadline.
TEST(SpeechRecognition, RecognitionPastItsDeadlineIsAnsweredWithAFailure) {
  const std::vector<float> clip = read_recording(RECORDING);
  if (clip.empty()) GTEST_SKIP() << "no recording at " << RECORDING;
  // Ten utterances, more than there are decoders: the clip, each time followed by three seconds of
  // silence.
  std::vector<float> samples;
  for (int i = 0; i < 10; ++i) {
    samples.insert(samples.end(), clip.begin(), clip.end());
    samples.resize(samples.size() + 3 * 16'000);
  }
  struct Case {
    const char* name;
    int64_t deadline_after_ms;
    bool finishes;
  };
  const Case cases[] = {
      {"passed before the call", -1'000, false},
      // Ten utterances take seconds of decoding on any machine.
      {"passing while decoding", 300, false},
      {"an hour away", 3'600'000, true},
  };
  struct Reset {
    ~Reset() { set_recognition_deadline(std::nullopt); }
  } reset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_recognition_deadline(monotonic_nanoseconds() + static_cast<uint64_t>(c.deadline_after_ms * 1'000'000));
    const BridgeTranscriptionResponse r = transcribe(samples, "speech", "en-US", 0);
    EXPECT_EQ(r.runtime_supported, c.finishes);
    if (c.finishes) {
      EXPECT_FALSE(r.error.has_value());
      EXPECT_GE(words_of(r.transcript).size(), 50u);
    } else {
      EXPECT_EQ(r.error, "The speech recogniser stopped at its deadline before the end of the recording.");
      EXPECT_TRUE(r.segments.empty());
    }
  }
}

// On a processor so slow or busy that one utterance of 30 s takes far longer than what is left
// before the deadline, the failure is answered soon after the deadline, not after the utterance.
TEST(SpeechRecognition, TheDeadlineIsKeptInsideAnUtterance) {
  const std::vector<float> clip = read_recording(RECORDING);
  if (clip.empty()) GTEST_SKIP() << "no recording at " << RECORDING;
  // 40 s of speech without a pause: two utterances, the first at least 20 s long.
  std::vector<float> samples;
  while (samples.size() < 40 * 16'000) samples.insert(samples.end(), clip.begin(), clip.end());
  // Half a second after each half second of audio: the first utterance takes at least 20 s.
  speech::set_decoding_pause_for_testing(500'000'000);
  struct Reset {
    ~Reset() {
      speech::set_decoding_pause_for_testing(0);
      set_recognition_deadline(std::nullopt);
    }
  } reset;
  const uint64_t start = monotonic_nanoseconds();
  set_recognition_deadline(start + 1'000'000'000);
  const BridgeTranscriptionResponse r = transcribe(samples, "speech", "en-US", 0);
  const double seconds = static_cast<double>(monotonic_nanoseconds() - start) / 1e9;
  EXPECT_FALSE(r.runtime_supported);
  EXPECT_EQ(r.error, "The speech recogniser stopped at its deadline before the end of the recording.");
  // Loading the decoders (before the deadline is first looked at) and one block after it, however slow a
  // loaded or sanitized build is at that; whereas the pauses alone hold a first utterance decoded whole
  // for at least 20 s.
  EXPECT_LT(seconds, 19.0);
}

// The words of an utterance are the same whichever decoder takes it and whatever that decoder heard
// before: a recording whose utterances alternate between loud speech and speech from a microphone
// set far too low (where the recogniser is most easily swayed) gives the same answer again.
TEST(SpeechRecognition, TheAnswerDoesNotDependOnWhichDecoderHeardWhat) {
  const std::vector<float> clip = read_recording(RECORDING);
  if (clip.empty()) GTEST_SKIP() << "no recording at " << RECORDING;
  float peak = 0;
  for (float x : clip) peak = std::max(peak, std::fabs(x));
  std::mt19937 random(11);
  std::vector<float> samples;
  for (int i = 0; i < 3; ++i) {
    const bool quiet = i % 2 == 0;
    std::normal_distribution<float> noise(0, quiet ? 1e-5f : 3e-3f);
    const float gain = quiet ? 1e-3f / peak : 0.5f / peak;
    for (float x : clip) samples.push_back(x * gain + noise(random));
    for (int k = 0; k < 3 * 16'000; ++k) samples.push_back(noise(random));
  }
  const BridgeTranscriptionResponse first = transcribe(samples, "speech", "en-US", 0);
  ASSERT_TRUE(first.runtime_supported);
  const BridgeTranscriptionResponse again = transcribe(samples, "speech", "en-US", 0);
  EXPECT_EQ(again.transcript, first.transcript);
  ASSERT_EQ(again.segments.size(), first.segments.size());
  for (size_t i = 0; i < first.segments.size(); ++i) {
    EXPECT_EQ(again.segments[i].start_ms, first.segments[i].start_ms);
    EXPECT_EQ(again.segments[i].duration_ms, first.segments[i].duration_ms);
  }
}

TEST(SpeechRecognition, SilenceIsASuccessWithoutResults) {
  const BridgeTranscriptionResponse r = transcribe(std::vector<float>(16'000, 0.0f), "speech", "en-US", 0);
  EXPECT_TRUE(r.runtime_supported);
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(r.transcript, "");
  EXPECT_EQ(r.word_count, 0u);
  EXPECT_FALSE(r.first_result_elapsed_ms.has_value());
  EXPECT_EQ(r.notes, std::vector<std::string>{"Analyzer completed without emitting transcription results."});
  EXPECT_EQ(r.error, "No transcription results emitted");
}

// A model root of the test's own, empty unless the installed model's files are linked into it.
class SpeechRecognitionModels : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pellora-bridge-models-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    speech::set_speech_model_root_for_testing(root_.string());
  }
  void TearDown() override {
    speech::set_speech_model_root_for_testing("/usr/share/pocketsphinx/model");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(SpeechRecognitionModels, MissingOrUnsupportedModelsEndInFailureAnswers) {
  const std::vector<float> samples(8'000, 0.1f);
  struct Case {
    const char* mode;
    const char* locale;
    int32_t ensure;
    std::string error;
  };
  const Case cases[] = {
      // Known locale, files missing: nothing installs them, and analysis has no model.
      {"speech", "en-US", 1, R"(speechFailure("No Apple Speech asset installation request was available."))"},
      {"dictation", "en-US", 1, R"(speechFailure("No Apple Speech asset installation request was available."))"},
      {"speech", "en-US", 0, R"(No speech model is installed for the locale "en-US".)"},
      {"dictation", "en_US", 0, R"(No speech model is installed for the locale "en_US".)"},
      // A locale without models: dictation refuses it, speech finds no model.
      {"dictation", "de-DE", 0, R"(speechFailure("DictationTranscriber unsupported for this locale or device."))"},
      {"speech", "de-DE", 0, R"(No speech model is installed for the locale "de-DE".)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.locale);
    const BridgeTranscriptionResponse r = transcribe(samples, c.mode, c.locale, c.ensure);
    EXPECT_FALSE(r.runtime_supported);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.asset_status_before, "unknown");
    EXPECT_EQ(r.locale, c.locale);
  }
}

TEST_F(SpeechRecognitionModels, ModelFilesInPlaceAreInstalled) {
  fs::create_directories(root_ / "en-us");
  for (const char* part : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"}) {
    fs::create_symlink(fs::path("/usr/share/pocketsphinx/model/en-us") / part, root_ / "en-us" / part);
  }
  const BridgeTranscriptionResponse r = transcribe(std::vector<float>(4'000, 0.0f), "dictation", "en-US", 0);
  EXPECT_TRUE(r.runtime_supported);
  EXPECT_EQ(r.asset_status_before, "installed");
  EXPECT_EQ(r.asset_status_after, "installed");
}

// A model that looks installed but has a damaged file: pocketsphinx would end this very process on
// most of them, and reads past the end of a model definition cut short. Each ends in the failure
// answer that names the file instead.
TEST_F(SpeechRecognitionModels, DamagedModelsEndInFailureAnswers) {
  const std::vector<float> samples = read_recording(RECORDING);
  if (samples.empty()) GTEST_SKIP() << "no recording at " << RECORDING;
  const fs::path installed = "/usr/share/pocketsphinx/model/en-us";
  struct Case {
    std::string file;  // below the model folder
    size_t kept;       // bytes kept of it; 0 or fewer than it has
    std::string error;
    std::string from = "";  // else the file is the installed one of this name, whole
  };
  const Case cases[] = {
      {"en-us/mdef", 0, "its file \"mdef\" is empty"},
      {"en-us/mdef", 1'479'588, "its file \"mdef\" is cut short"},
      {"en-us/means", 838'731, "its file \"means\" is cut short"},
      {"en-us/transition_matrices", 1'040, "its file \"transition_matrices\" is cut short"},
      {"en-us/sendump", 60, "its file \"sendump\" is cut short"},
      {"en-us/feat.params", 0, "its file \"feat.params\" is empty"},
      {"cmudict-en-us.dict", 1'636'025, "its file \"cmudict-en-us.dict\" is cut short"},
      // Cut to 99 %: pocketsphinx would load it and recognise with what is left.
      {"en-us.lm.bin", 26'843'241, "its file \"en-us.lm.bin\" is cut short"},
      // Damage that pocketsphinx would load and answer every recording as silence with.
      {"en-us/feat.params", 0, "its file \"feat.params\" names an option no model has, \"-nfilx\"",
       "feat.params with a misspelt option"},
      {"en-us.lm.bin", 0,
       "its file \"en-us.lm.bin\" is not a model of the dictionary's words: 40 of its 40 words are not in "
       "\"cmudict-en-us.dict\"",
       "en-us-phone.lm.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(root_ / "en-us");
    fs::create_directories(root_ / "en-us" / "en-us");
    for (const fs::directory_entry& entry : fs::directory_iterator(installed / "en-us")) {
      fs::create_symlink(entry.path(), root_ / "en-us" / "en-us" / entry.path().filename());
    }
    for (const char* part : {"en-us.lm.bin", "cmudict-en-us.dict"}) {
      fs::create_symlink(installed / part, root_ / "en-us" / part);
    }
    const fs::path damaged = root_ / "en-us" / c.file;
    fs::remove(damaged);
    if (c.from.empty()) {
      fs::copy_file(installed / c.file, damaged);
      fs::resize_file(damaged, c.kept);
    } else if (c.from.ends_with(".bin")) {
      fs::copy_file(installed / c.from, damaged);
    } else {
      std::ifstream in(installed / c.file);
      std::string text{std::istreambuf_iterator<char>(in), {}};
      text.replace(text.find("-nfilt"), 6, "-nfilx");
      std::ofstream(damaged) << text;
    }

    const BridgeTranscriptionResponse r = transcribe(samples, "speech", "en-US", 1);
    EXPECT_FALSE(r.runtime_supported);
    EXPECT_EQ(r.transcript, "");
    EXPECT_EQ(r.error, "The speech model for the locale \"en-US\" cannot be used: " + c.error + ".");
  }
}

TEST(SpeechRecognition, AnalyzerInputIsTheRecordingConvertedToSixteenBits) {
  auto source = speech::PcmBuffer::make(*speech::AudioFormat::standard(16'000, 1), 5);
  const float samples[5] = {0.0f, 0.5f, -1.0f, 1.25f, -3.0f};
  std::copy(samples, samples + 5, source->float_channel_data(0));
  source->set_frame_length(5);
  auto input = make_analyzer_input(source, {speech::make_speech_transcriber("en-US", {}, {}, {})});
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_NE(input->buffer, source);
  EXPECT_EQ(input->buffer->format().common_format, speech::CommonFormat::int16);
  ASSERT_EQ(input->buffer->frame_length(), 5u);
  EXPECT_EQ(input->buffer->frame_capacity(), 6u);
  const int16_t* out = input->buffer->int16_channel_data(0);
  EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{0, 16384, -32768, 32767, -32768}));
  EXPECT_EQ(input->start_time.value, 0);
  EXPECT_EQ(input->start_time.timescale, 16'000);

  auto no_modules = make_analyzer_input(source, {});
  ASSERT_FALSE(no_modules.ok());
  EXPECT_EQ(no_modules.error(),
            R"(speechFailure("No compatible audio format is available for the selected modules."))");
}

}  // namespace
}  // namespace pellora::speech_bridge
