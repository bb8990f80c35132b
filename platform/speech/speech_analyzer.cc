// The analyzer over pocketsphinx. The model is loaded on the first analysis that needs it, not when
// the library is loaded, so a process that never recognises anything pays nothing for it.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/speech/speech_framework.h"
#include "platform/speech/speech_models.h"

namespace pellora::platform::speech {

namespace {

// pocketsphinx's frames: 10 ms each, 160 samples at the model's rate.
constexpr int FRAMES_PER_SECOND = 100;
constexpr size_t SAMPLES_PER_FRAME = 160;
// Longer recordings are decoded in utterances of at most this many samples (30 s), each cut at the
// quietest frame of its last ten seconds, so that one search never has to hold a whole recording.
constexpr size_t MAX_UTTERANCE_SAMPLES = 30 * 16'000;
constexpr size_t CUT_WINDOW_SAMPLES = 10 * 16'000;
// An utterance whose loudest sample stays below this (about -54 dBFS) holds no speech. The search
// is not asked about it: on digital silence it would still find its likeliest words.
constexpr int SILENCE_PEAK = 64;

struct Word {
  std::string text;
  int64_t first_frame;  // from the start of the input
  int64_t last_frame;   // inclusive
  bool starts_phrase;   // silence, noise or an utterance boundary came before it
};

// One loaded model set, reused by later analyses with the same files. pocketsphinx's decoder serves
// one search at a time, so it is used only under the lock.
std::mutex decoder_lock;
ps_decoder_t* cached_decoder = nullptr;
std::string cached_model_key;

ps_decoder_t* decoder_for(const ModelFiles& files) {
  const std::string key = files.acoustic_model + '\n' + files.language_model + '\n' + files.dictionary;
  if (cached_decoder != nullptr && cached_model_key == key) return cached_decoder;
  if (cached_decoder != nullptr) {
    ps_free(cached_decoder);
    cached_decoder = nullptr;
  }
  // The library's users log nothing: pocketsphinx would write its progress to standard error.
  err_set_logfp(nullptr);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acoustic_model.c_str(), "-lm",
                                 files.language_model.c_str(), "-dict", files.dictionary.c_str(),
                                 // Keep every frame, so that frame numbers are times in the recording.
                                 "-remove_silence", "no", nullptr);
  if (config == nullptr) return nullptr;
  cached_decoder = ps_init(config);
  cmd_ln_free_r(config);
  if (cached_decoder != nullptr) cached_model_key = key;
  return cached_decoder;
}

// Utterance boundaries: [begin, end) sample ranges that cover the recording, each a whole number of
// frames long except perhaps the last.
std::vector<std::pair<size_t, size_t>> plan_utterances(const int16_t* samples, size_t count) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t begin = 0;
  while (count - begin > MAX_UTTERANCE_SAMPLES) {
    const size_t window_end = begin + MAX_UTTERANCE_SAMPLES;
    size_t cut = window_end;
    double quietest = INFINITY;
    for (size_t frame = window_end - CUT_WINDOW_SAMPLES; frame + SAMPLES_PER_FRAME <= window_end;
         frame += SAMPLES_PER_FRAME) {
      double energy = 0;
      for (size_t i = frame; i < frame + SAMPLES_PER_FRAME; ++i) energy += double(samples[i]) * samples[i];
      if (energy < quietest) {
        quietest = energy;
        cut = frame;
      }
    }
    if (cut == begin) cut = window_end;
    out.emplace_back(begin, cut);
    begin = cut;
  }
  out.emplace_back(begin, count);
  return out;
}

bool is_filler(const char* word) { return word[0] == '<' || word[0] == '[' || word[0] == '+'; }

// "read(2)" is the second pronunciation of "read".
std::string plain_word(const char* word) {
  std::string text(word);
  const size_t paren = text.find('(');
  if (paren != std::string::npos && paren > 0 && text.back() == ')') text.erase(paren);
  return text;
}

// Decodes one utterance; its words are appended with frames counted from the start of the input.
Status decode_utterance(ps_decoder_t* ps, const int16_t* samples, size_t begin, size_t end,
                        std::vector<Word>& words) {
  const bool silent = std::all_of(samples + begin, samples + end,
                                  [](int16_t s) { return s > -SILENCE_PEAK && s < SILENCE_PEAK; });
  if (silent) return Status::success();
  if (ps_start_utt(ps) < 0) return make_error("The speech recogniser could not start an utterance.");
  if (ps_process_raw(ps, samples + begin, end - begin, FALSE, TRUE) < 0) {
    ps_end_utt(ps);
    return make_error("The speech recogniser could not process the audio.");
  }
  if (ps_end_utt(ps) < 0) return make_error("The speech recogniser could not finish an utterance.");
  const int64_t offset = static_cast<int64_t>(begin / SAMPLES_PER_FRAME);
  bool phrase_break = true;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    if (word == nullptr || is_filler(word)) {
      phrase_break = true;
      continue;
    }
    int first = 0, last = 0;
    ps_seg_frames(seg, &first, &last);
    words.push_back(Word{plain_word(word), offset + first, offset + std::max(first, last), phrase_break});
    phrase_break = false;
  }
  return Status::success();
}

MediaTime frames_to_time(int64_t frames, const MediaTime& origin) {
  const double ticks = std::round(static_cast<double>(frames) * origin.timescale / FRAMES_PER_SECOND);
  return MediaTime::make(origin.value + static_cast<int64_t>(ticks), origin.timescale);
}

TranscriptionResult make_result(const std::vector<Word>& words, size_t first, size_t last, const SpeechModule& module,
                                const MediaTime& origin) {
  TranscriptionResult result;
  for (size_t i = first; i <= last; ++i) {
    if (i > first) result.text += ' ';
    result.text += words[i].text;
  }
  if (module.attribute_options().contains(ResultAttributeOption::audioTimeRange)) {
    result.range.start = frames_to_time(words[first].first_frame, origin);
    result.range.duration = frames_to_time(words[last].last_frame - words[first].first_frame + 1,
                                           MediaTime::make(0, origin.timescale));
  }
  return result;
}

// Phrases end at silence and noise; with frequent finalization every word is its own result.
void deliver(const std::vector<Word>& words, const SpeechModule& module, const MediaTime& origin) {
  const bool word_by_word = module.reporting_options().contains(ReportingOption::frequentFinalization);
  size_t first = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool ends = i + 1 == words.size() || word_by_word || words[i + 1].starts_phrase;
    if (!ends) continue;
    module.results()->yield(make_result(words, first, i, module, origin));
    first = i + 1;
  }
}

class PocketsphinxAnalyzer final : public SpeechAnalyzer, public std::enable_shared_from_this<PocketsphinxAnalyzer> {
 public:
  explicit PocketsphinxAnalyzer(SpeechModules modules) : modules_(std::move(modules)) {}

  Task<Result<std::optional<MediaTime>>> analyze_sequence(std::shared_ptr<AsyncStream<AnalyzerInput>> inputs) override {
    auto self = shared_from_this();
    return Task<Result<std::optional<MediaTime>>>::start([self, inputs] {
      Result<std::optional<MediaTime>> outcome = self->analyze(*inputs);
      if (!outcome.ok()) self->finish_results(outcome.error());
      return outcome;
    });
  }

  Task<Status> finalize_and_finish(MediaTime) override {
    auto self = shared_from_this();
    // Every result up to the end of the audio was delivered during the analysis.
    return Task<Status>::start([self] {
      self->finish_results(std::nullopt);
      return Status::success();
    });
  }

  Task<Done> cancel_and_finish_now() override {
    auto self = shared_from_this();
    return Task<Done>::start([self] {
      self->finish_results(std::nullopt);
      return Done{};
    });
  }

 private:
  void finish_results(const std::optional<std::string>& error) {
    for (const std::shared_ptr<SpeechModule>& module : modules_) module->results()->finish(error);
  }

  Result<std::optional<MediaTime>> analyze(AsyncStream<AnalyzerInput>& inputs) {
    std::optional<MediaTime> last_sample_time;
    for (;;) {
      Result<std::optional<AnalyzerInput>> next = inputs.next();
      if (!next.ok()) return make_error(next.error());
      if (!next->has_value()) return last_sample_time;
      const AnalyzerInput& input = **next;
      const PcmBuffer* buffer = input.buffer.get();
      if (buffer == nullptr || buffer->format().sample_rate != MODEL_SAMPLE_RATE_HZ ||
          buffer->format().channel_count != 1 || buffer->int16_channel_data(0) == nullptr) {
        return make_error("The analyzer input is not in the audio format the modules asked for.");
      }
      if (!input.start_time.is_numeric()) return make_error("The analyzer input has no start time.");
      if (buffer->frame_length() == 0) continue;
      for (const std::shared_ptr<SpeechModule>& module : modules_) {
        PELLORA_RETURN_IF_ERROR(recognise(*buffer, input.start_time, *module));
      }
      const double ticks =
          std::round(static_cast<double>(buffer->frame_length()) * input.start_time.timescale / MODEL_SAMPLE_RATE_HZ);
      last_sample_time = MediaTime::make(input.start_time.value + static_cast<int64_t>(ticks), input.start_time.timescale);
    }
  }

  static Status recognise(const PcmBuffer& buffer, const MediaTime& origin, const SpeechModule& module) {
    const std::string& locale = module.locale_identifier();
    if (model_status_for_locale(locale) != AssetStatus::installed) {
      return make_error("No speech model is installed for the locale \"" + locale + "\".");
    }
    const std::optional<ModelFiles> files = model_files_for_locale(locale);
    const std::lock_guard<std::mutex> held(decoder_lock);
    ps_decoder_t* ps = decoder_for(*files);
    if (ps == nullptr) return make_error("The speech model for the locale \"" + locale + "\" could not be loaded.");
    const int16_t* samples = buffer.int16_channel_data(0);
    for (const auto& [begin, end] : plan_utterances(samples, buffer.frame_length())) {
      std::vector<Word> words;
      PELLORA_RETURN_IF_ERROR(decode_utterance(ps, samples, begin, end, words));
      deliver(words, module, origin);
    }
    return Status::success();
  }

  SpeechModules modules_;
};

}  // namespace

std::shared_ptr<SpeechAnalyzer> make_speech_analyzer(SpeechModules modules, std::optional<SpeechAnalyzerOptions>) {
  return std::make_shared<PocketsphinxAnalyzer>(std::move(modules));
}

}  // namespace pellora::platform::speech
