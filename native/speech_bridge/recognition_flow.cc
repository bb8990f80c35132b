/*
 * Turns one request's samples into a transcription answer. run_transcription checks the system
 * version and the framework types, copies the samples into a mono 16 kHz float PCM buffer, and
 * picks the speech or dictation flow by mode. transcribe_with builds the module and notes its
 * asset status before and after any installation. It checks availability, builds the analyzer,
 * starts a results reader, feeds the one analyzer input and finishes the analyzer, then joins the
 * reader's segments and timings into the success answer. set_recognition_deadline writes a
 * process-wide atomic that each run reads once, when it builds its analyzer.
 */
#include "native/speech_bridge/recognition_flow.h"

#include <atomic>
#include <cstring>

#include "native/speech_bridge/analyzer_input.h"
#include "native/speech_bridge/bridge_error.h"
#include "native/speech_bridge/bridge_limits.h"
#include "native/speech_bridge/result_collection.h"
#include "native/speech_bridge/speech_framework_probe.h"
#include "native/speech_bridge/transcription_runner.h"
#include "platform/speech/framework_loader.h"

namespace pellora::speech_bridge {

namespace speech = platform::speech;

std::string_view asset_status_name(speech::AssetStatus status) {
  switch (status) {
    case speech::AssetStatus::unsupported:
      return "unsupported";
    case speech::AssetStatus::supported:
      return "supported";
    case speech::AssetStatus::downloading:
      return "downloading";
    case speech::AssetStatus::installed:
      return "installed";
  }
  // Reached only for a value outside the four cases, such as the 7 the test casts.
  return "unknown";
}

bool running_system_at_least(int major, int minor, int patch) {
  // Without the framework library there is nothing to ask.
  if (!speech::speech_framework_loaded()) return false;
  return speech::system_version_at_least(major, minor, patch);
}

Status ensure_assets_installed(const speech::SpeechModules& modules) {
  // Already installed: no installation request is asked for, so ensure_assets on an installed
  // locale does no further framework work here.
  if (speech::asset_inventory_status(modules).value() == speech::AssetStatus::installed) return Status::success();
  Result<std::shared_ptr<speech::AssetInstallationRequest>> request =
      speech::asset_installation_request(modules).value();
  if (!request.ok()) return make_error(request.error());
  // A successful answer that holds no request is a failure of its own, apart from the framework's
  // errors.
  if (*request == nullptr) return make_error(bridge_error_text(NO_ASSET_INSTALLATION_REQUEST));
  // The installation's own status is the result: success, or the framework's error.
  return (*request)->download_and_install().value();
}

namespace {

// 0: none.
std::atomic<uint64_t> recognition_deadline_ns{0};

}  // namespace

void set_recognition_deadline(std::optional<uint64_t> deadline_ns) {
  // 0 stands for none, so a deadline of exactly 0 ns also means none.
  recognition_deadline_ns = deadline_ns.value_or(0);
}

namespace {

enum class Flow { speech, dictation };

// Speech asks for fast results; dictation gives a short-form content hint and frequent
// finalization. Both ask for each result's audio time range, which the segments' start and
// duration come from.
std::shared_ptr<speech::SpeechModule> make_module(Flow flow, std::string_view locale) {
  using speech::ReportingOption;
  using speech::ResultAttributeOption;
  if (flow == Flow::speech) {
    return speech::make_speech_transcriber(locale, {}, {ReportingOption::fastResults},
                                           {ResultAttributeOption::audioTimeRange});
  }
  return speech::make_dictation_transcriber(locale, {speech::ContentHint::shortForm}, {},
                                            {ReportingOption::frequentFinalization},
                                            {ResultAttributeOption::audioTimeRange});
}

using Segments = Result<std::vector<BridgeTranscriptSegment>>;

// Both flows: one algorithm, differing in the module, its availability rule and the answer's moduleId.
Result<BridgeTranscriptionResponse> transcribe_with(Flow flow, const std::shared_ptr<speech::PcmBuffer>& source,
                                                    std::string_view locale, bool ensure_assets) {
  const std::shared_ptr<speech::SpeechModule> module = make_module(flow, locale);
  const speech::SpeechModules modules = {module};

  // Taken before any installation, so the answer shows what ensure_assets changed, e.g. before
  // "supported", after "installed".
  const std::string_view before = asset_status_name(speech::asset_inventory_status(modules).value());
  if (ensure_assets) PELLORA_RETURN_IF_ERROR(ensure_assets_installed(modules));
  // Asked again whether or not anything was installed.
  const std::string_view after = asset_status_name(speech::asset_inventory_status(modules).value());

  // Speech availability is the framework's own check; dictation fails only when its status after
  // any installation reads "unsupported".
  if (flow == Flow::speech && !speech::speech_transcriber_is_available()) {
    return make_error(bridge_error_text(SPEECH_TRANSCRIBER_UNAVAILABLE));
  }
  if (flow == Flow::dictation && after == "unsupported") {
    return make_error(bridge_error_text(DICTATION_TRANSCRIBER_UNSUPPORTED));
  }

  std::optional<speech::SpeechAnalyzerOptions> options;
  // The atomic is read once here; a deadline set later does not reach an analyzer already built.
  if (const uint64_t deadline = recognition_deadline_ns; deadline != 0) {
    options = speech::SpeechAnalyzerOptions{.deadline_monotonic_ns = deadline};
  }
  const std::shared_ptr<speech::SpeechAnalyzer> analyzer = speech::make_speech_analyzer(modules, options);
  // Built after the analyzer but before the reader starts, so a conversion failure returns before
  // any audio is fed or results are read.
  Result<speech::AnalyzerInput> input = make_analyzer_input(source, modules);
  if (!input.ok()) return make_error(input.error());

  // Both timings count from here, after conversion, so neither includes the setup above.
  const uint64_t start = monotonic_nanoseconds();
  // Shared with the reader task, which records into it while this thread runs the analysis.
  auto state = std::make_shared<BridgeResultState>();
  // The reader is waiting on the results before any audio is fed. When a later step fails, its handle
  // is dropped: the framework ends the results with that failure, and the reader ends with them.
  speech::Task<Segments> results_task = speech::Task<Segments>::start(
      [results = module->results(), start, state] { return collect_transcriber_segments(*results, start, *state); });

  // The one input, then the end of the sequence.
  auto inputs = std::make_shared<speech::AsyncStream<speech::AnalyzerInput>>();
  // Finishing the stream right after the one yield tells the analyzer the whole recording is this
  // single input.
  inputs->yield(std::move(*input));
  inputs->finish();
  // A success carries the time of the last sample analyzed, or none when nothing was analyzed.
  Result<std::optional<speech::MediaTime>> analyzed = analyzer->analyze_sequence(inputs).value();
  if (!analyzed.ok()) return make_error(analyzed.error());
  // With a last sample time the analyzer is finalized up to it so pending results are emitted;
  // without one it is cancelled and finished at once.
  if (analyzed->has_value()) {
    PELLORA_RETURN_IF_ERROR(analyzer->finalize_and_finish(**analyzed).value());
  } else {
    analyzer->cancel_and_finish_now().value();
  }

  // The reader's outcome; a failed result sequence fails the whole run with the framework's
  // message.
  Segments segments = results_task.value();
  if (!segments.ok()) return make_error(segments.error());
  // Read after the reader's value: its last writes are in.
  return make_success_response(flow == Flow::speech ? "speech-transcriber" : "dictation-transcriber", locale,
                               ensure_assets, before, after, std::move(*segments), state->first_result_elapsed_ms(),
                               state->finished_elapsed_ms());
}

}  // namespace

Result<BridgeTranscriptionResponse> run_transcription(const std::vector<float>& samples, std::string_view mode,
                                                      std::string_view locale, bool ensure_assets) {
  // The version check comes first: without the framework library no type lookup is tried.
  if (!running_system_at_least(26, 0, 0)) return make_error(bridge_error_text(RUNTIME_TOO_OLD));
  if (!speech_framework_types_present(&lookup_loaded_symbol)) {
    return make_error(bridge_error_text(SPEECH_TYPES_UNAVAILABLE));
  }

  // The entry admits at most MAX_SAMPLE_COUNT samples; a 32-bit frame count holds them.
  if (samples.empty() || samples.size() > static_cast<size_t>(MAX_SAMPLE_COUNT)) {
    // An empty or oversized request is reported as a buffer allocation failure, the same error as
    // the real allocation failures below.
    return make_error(bridge_error_text(PCM_BUFFER_ALLOCATION_FAILED));
  }
  const uint32_t frames = static_cast<uint32_t>(samples.size());
  // Mono at SPEECH_SAMPLE_RATE_HZ in the framework's standard format; the samples are taken to be
  // at that rate.
  const std::optional<speech::AudioFormat> format = speech::AudioFormat::standard(SPEECH_SAMPLE_RATE_HZ, 1);
  if (!format) return make_error(bridge_error_text(PCM_BUFFER_ALLOCATION_FAILED));
  std::shared_ptr<speech::PcmBuffer> source = speech::PcmBuffer::make(*format, frames);
  if (source == nullptr) return make_error(bridge_error_text(PCM_BUFFER_ALLOCATION_FAILED));
  float* channel = source->float_channel_data(0);
  if (channel == nullptr) return make_error(bridge_error_text(PCM_BUFFER_ALLOCATION_FAILED));
  // The frame length is every sample, so 16,000 samples are one second of audio to the analyzer.
  source->set_frame_length(frames);
  std::memcpy(channel, samples.data(), samples.size() * sizeof(float));

  // The mode is checked only after the buffer is built, so an unknown mode on a too-old system is
  // answered with the runtime error, not the mode error.
  if (mode == "speech") return transcribe_with(Flow::speech, source, locale, ensure_assets);
  if (mode == "dictation") return transcribe_with(Flow::dictation, source, locale, ensure_assets);
  return make_error(bridge_error_text(UNKNOWN_MODE));
}

}  // namespace pellora::speech_bridge
