// The speech framework library: an on-device analyzer with speech and dictation transcribers, their
// result sequences, the language asset inventory, and the system version check that gates them.
//
// Recognition runs on pocketsphinx with the US English models that Debian ships. A locale's assets
// are "installed" when the model files are present under the model root, "supported" when the
// locale is one the library knows but the files are missing, and "unsupported" otherwise. Nothing
// can be downloaded here, so no installation request is ever offered.
//
// Asynchronous calls return a Task (task_runtime.h); the values are plain results, and a failure
// carries the library's own description of what went wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/speech/audio.h"
#include "platform/speech/task_runtime.h"

namespace pellora::platform::speech {

// The version of the system this library stands for is 26.0.0.
bool system_version_at_least(int major, int minor, int patch);

// A set of options of one kind.
template <typename E>
class OptionSet {
 public:
  OptionSet() = default;
  OptionSet(std::initializer_list<E> members) {
    for (E member : members) bits_ |= bit(member);
  }
  bool contains(E member) const { return (bits_ & bit(member)) != 0; }
  bool empty() const { return bits_ == 0; }

 private:
  static uint32_t bit(E member) { return uint32_t{1} << static_cast<unsigned>(member); }
  uint32_t bits_ = 0;
};

enum class TranscriptionOption : uint8_t { etiquetteReplacements };
// frequentFinalization: results are finalized word by word instead of phrase by phrase.
enum class ReportingOption : uint8_t { volatileResults, alternativeTranscriptions, fastResults, frequentFinalization };
// audioTimeRange: every result carries the time range of its audio; without it the range is invalid.
enum class ResultAttributeOption : uint8_t { audioTimeRange, transcriptionConfidence };
enum class ContentHint : uint8_t { shortForm, farField, atypicalSpeech };

// One finalized span of recognised speech.
struct TranscriptionResult {
  std::string text;
  MediaTimeRange range;
};

using TranscriptionResults = AsyncStream<TranscriptionResult>;

// A transcriber handed to an analyzer. Its results sequence exists from its creation, so it can be
// read before any audio is analyzed; it ends when its analyzer finishes.
class SpeechModule {
 public:
  virtual ~SpeechModule() = default;
  virtual const std::string& locale_identifier() const = 0;
  virtual std::shared_ptr<TranscriptionResults> results() const = 0;
  virtual const OptionSet<ReportingOption>& reporting_options() const = 0;
  virtual const OptionSet<ResultAttributeOption>& attribute_options() const = 0;
};

using SpeechModules = std::vector<std::shared_ptr<SpeechModule>>;

std::shared_ptr<SpeechModule> make_speech_transcriber(
    std::string_view locale_identifier, OptionSet<TranscriptionOption> transcription_options,
    OptionSet<ReportingOption> reporting_options, OptionSet<ResultAttributeOption> attribute_options);

std::shared_ptr<SpeechModule> make_dictation_transcriber(
    std::string_view locale_identifier, OptionSet<ContentHint> content_hints,
    OptionSet<TranscriptionOption> transcription_options, OptionSet<ReportingOption> reporting_options,
    OptionSet<ResultAttributeOption> attribute_options);

// Whether the speech transcriber can run on this device at all.
bool speech_transcriber_is_available();

// The values of the inventory's status, in this order.
enum class AssetStatus : int32_t { unsupported = 0, supported = 1, downloading = 2, installed = 3 };

// Downloads and installs the assets it was made for.
class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  virtual Task<Status> download_and_install() = 0;
};

// The least ready status among the modules' locales; never fails.
Task<AssetStatus> asset_inventory_status(const SpeechModules& modules);
// A request that would install what the modules lack, or none when there is nothing to install from.
Task<Result<std::shared_ptr<AssetInstallationRequest>>> asset_installation_request(
    const SpeechModules& modules);

struct SpeechAnalyzerOptions {
  bool keep_model_loaded = false;
  // When set, analysis stops with a failure once CLOCK_MONOTONIC reaches this many nanoseconds: a
  // caller that must answer by a fixed time learns that the recording could not be finished in time,
  // instead of being cut off while recognition still runs. Looked at before each utterance the
  // recogniser decodes and after each half second of audio it searches.
  std::optional<uint64_t> deadline_monotonic_ns;
};

// Feeds audio to its modules and delivers their results. Driven by one caller at a time.
class SpeechAnalyzer {
 public:
  virtual ~SpeechAnalyzer() = default;

  // Reads inputs until the sequence ends and recognises each; results go to the modules' sequences
  // as they are found. Answers the time just past the last sample analyzed, or none when no audio
  // arrived. A failure ends the modules' sequences with the same error.
  virtual Task<Result<std::optional<MediaTime>>> analyze_sequence(std::shared_ptr<AsyncStream<AnalyzerInput>> inputs) = 0;
  // Delivers every result up to `through`, then ends the modules' sequences.
  virtual Task<Status> finalize_and_finish(MediaTime through) = 0;
  // Stops at once and ends the modules' sequences.
  virtual Task<Done> cancel_and_finish_now() = 0;
};

std::shared_ptr<SpeechAnalyzer> make_speech_analyzer(SpeechModules modules,
                                                                        std::optional<SpeechAnalyzerOptions> options);

// The format the modules want their audio in (16-bit mono at the models' rate), or none when the
// list is empty.
Task<std::optional<AudioFormat>> best_available_audio_format(
    const SpeechModules& modules, std::optional<AudioFormat> considering);

// Where the library looks for its models: /usr/share/pocketsphinx/model unless a test moved it.
std::string speech_model_root();
void set_speech_model_root_for_testing(std::string root);
// Makes the recogniser pause this long after each block of audio it searches (0: never), as a
// processor far slower or busier than a test's would make it take.
void set_decoding_pause_for_testing(uint64_t nanoseconds_per_block);

}  // namespace pellora::platform::speech
