// The analyzer over pocketsphinx. The model is loaded on the first analysis that needs it, not when
// the library is loaded, so a process that never recognises anything pays nothing for it.
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "platform/speech/helper_tasks.h"
#include "platform/speech/model_check.h"
#include "platform/speech/speech_framework.h"
#include "platform/speech/speech_models.h"
#include "platform/speech/voice_activity.h"

namespace pellora::platform::speech {

namespace {

// pocketsphinx's frames: 10 ms each, 160 samples at the model's rate.
constexpr int FRAMES_PER_SECOND = 100;
constexpr size_t SAMPLES_PER_FRAME = 160;
// Speech stretches longer than this (30 s) are decoded as several utterances, so that one search
// never has to hold more than this much audio: the search's memory grows with its utterance.
constexpr size_t MAX_UTTERANCE_SAMPLES = 30 * 16'000;
// An utterance is searched this many frames (0.5 s of audio) at a time, and the deadline is looked
// at between them: on a core shared with busy processes one utterance may take minutes, so looking
// only between utterances could miss the deadline by that much.
constexpr int SEARCH_BLOCK_FRAMES = 50;
// pocketsphinx keeps the frames its search still looks back at (the phone lookahead's frames) in a
// ring that a whole-utterance pass sizes to that utterance; the ring it starts with is too small for
// blocks. Each decoder makes one such pass over this much silence when it is loaded.
constexpr int SEARCH_RING_FRAMES = 300;
// Utterances are decoded by up to two decoders at once, one per processor the process may run on: two
// halve the time on a machine with two processors or more, while each decoder with its model and
// search takes about 100 MiB of the worker's 1 GiB address-space headroom (a 600 s request peaks at
// about 520 MiB above the worker's start with both). A second decoder is started only when this much
// address space per decoder, and the reserve beside it, is still to be had.
constexpr size_t MAX_DECODERS = 2;
constexpr uint64_t DECODER_ADDRESS_SPACE = 128ull << 20;
// Left free for everything else of the process while the decoders run.
constexpr uint64_t RESERVED_ADDRESS_SPACE = 128ull << 20;

struct Word {
  std::string text;
  int64_t first_frame;  // from the start of the input
  int64_t last_frame;   // inclusive
  bool starts_phrase;   // silence, noise or an utterance boundary came before it
};

// Loaded model sets, reused by later analyses with the same files. pocketsphinx's decoder serves one
// search at a time, so each is held by one decoding thread at a time.
// Never destroyed: a decoder kept for later analyses stays reachable until the process ends.
std::mutex decoders_lock;
std::vector<ps_decoder_t*>& idle_decoders = *new std::vector<ps_decoder_t*>;
std::string& idle_model_key = *new std::string;

std::string model_key(const ModelFiles& files) {
  return files.acoustic_model + '\n' + files.language_model + '\n' + files.dictionary;
}

ps_decoder_t* load_decoder(const ModelFiles& files) {
  static std::once_flag quiet;
  // The library's users log nothing: pocketsphinx would write its progress to standard error.
  std::call_once(quiet, [] { err_set_logfp(nullptr); });
  // The search is most of the work. Measured on 600 s of continuous speech and the five LibriVox clips
  // of pocketsphinx's test data (bench/speech), against pocketsphinx's defaults: without the second,
  // flat-lexicon pass, at most 5000 active HMMs a frame, the best three Gaussians of each codebook and
  // a five-frame phone lookahead, the work falls by about half while the word error rate stays where
  // it was, clean and in noise. Narrower beams, frame downsampling, the best two Gaussians and fewer
  // active HMMs cost more words (in noise, or of speech recorded far too low) than they save time.
  //
  // Every codebook is scored on every frame ("-compallsen"): otherwise a codebook the search left
  // idle keeps the best Gaussians it had when last scored, from an earlier frame or an earlier
  // utterance, so the words of an utterance would depend on which utterances the same decoder had
  // decoded before, that is on how many decoders shared the recording and on their timing.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acoustic_model.c_str(), "-lm",
                                 files.language_model.c_str(), "-dict", files.dictionary.c_str(),
                                 // Keep every frame, so that frame numbers are times in the recording.
                                 "-remove_silence", "no", "-fwdflat", "no", "-maxhmmpf", "5000", "-topn", "3",
                                 "-pl_window", "5", "-compallsen", "yes",
                                 // Its model files are read, not mapped: the worker's sandbox maps
                                 // nothing shared, and pocketsphinx maps files shared.
                                 "-mmap", "no", nullptr);
  if (config == nullptr) return nullptr;
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  if (ps == nullptr) return nullptr;
  // The cepstra are normalised here, over each whole utterance (decode_utterance), before they are
  // searched in blocks: pocketsphinx would otherwise fall back to a running estimate for blocks.
  ps_get_feat(ps)->cmn = CMN_NONE;
  std::vector<mfcc_t> silence(static_cast<size_t>(SEARCH_RING_FRAMES) * fe_get_output_size(ps_get_fe(ps)), 0);
  std::vector<mfcc_t*> rows(SEARCH_RING_FRAMES);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = silence.data() + i * (silence.size() / rows.size());
  if (ps_start_utt(ps) < 0 || ps_process_cep(ps, rows.data(), SEARCH_RING_FRAMES, TRUE, TRUE) < 0 || ps_end_utt(ps) < 0) {
    ps_free(ps);
    return nullptr;
  }
  return ps;
}

// An idle decoder for these files, or a newly loaded one; none when the model cannot be loaded.
ps_decoder_t* take_decoder(const ModelFiles& files) {
  const std::string key = model_key(files);
  {
    const std::lock_guard<std::mutex> held(decoders_lock);
    if (idle_model_key != key) {
      for (ps_decoder_t* ps : idle_decoders) ps_free(ps);
      idle_decoders.clear();
      idle_model_key = key;
    }
    if (!idle_decoders.empty()) {
      ps_decoder_t* ps = idle_decoders.back();
      idle_decoders.pop_back();
      return ps;
    }
  }
  return load_decoder(files);
}

void return_decoder(const ModelFiles& files, ps_decoder_t* ps) {
  const std::lock_guard<std::mutex> held(decoders_lock);
  if (idle_model_key != model_key(files)) {
    ps_free(ps);
    return;
  }
  try {
    idle_decoders.push_back(ps);
  } catch (...) {
    ps_free(ps);
  }
}

size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

// How many decoders the address space has room for beside what the process already uses, at least
// one. Asked of the kernel by reserving that much and giving it back at once: the worker's ceiling
// counts reservations, and this needs no file (the worker may open none after its start).
size_t decoders_that_fit() {
  for (size_t decoders = MAX_DECODERS; decoders > 1; --decoders) {
    const size_t bytes = decoders * DECODER_ADDRESS_SPACE + RESERVED_ADDRESS_SPACE;
    void* reserved = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved != MAP_FAILED) {
      munmap(reserved, bytes);
      return decoders;
    }
  }
  return 1;
}

bool is_filler(const char* word) { return word[0] == '<' || word[0] == '[' || word[0] == '+'; }

// "read(2)" is the second pronunciation of "read".
std::string plain_word(const char* word) {
  std::string text(word);
  const size_t paren = text.find('(');
  if (paren != std::string::npos && paren > 0 && text.back() == ')') text.erase(paren);
  return text;
}

uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// A test's stand-in for a slow or busy processor: a pause after each block searched.
std::atomic<uint64_t> pause_per_block_ns{0};

bool past(const std::optional<uint64_t>& deadline_ns) { return deadline_ns && monotonic_ns() >= *deadline_ns; }

Status deadline_passed() {
  return make_error("The speech recogniser stopped at its deadline before the end of the recording.");
}

// The utterance's cepstra as pocketsphinx's front end makes them, each row one frame, normalised by
// their mean over the utterance.
class Cepstra {
 public:
  static Result<Cepstra> of(ps_decoder_t* ps, std::span<const int16_t> samples) {
    fe_t* fe = ps_get_fe(ps);
    // A fresh noise estimate for every utterance, as a newly loaded decoder has: the front end would
    // otherwise carry it over from the utterance this decoder heard before.
    fe_start_stream(fe);
    if (fe_start_utt(fe) < 0) return make_error("The speech recogniser could not start an utterance.");
    const int16_t* at = samples.data();
    size_t left = samples.size();
    int32 frames = 0;
    if (fe_process_frames(fe, nullptr, &left, nullptr, &frames, nullptr) < 0 || frames < 0) {
      return make_error("The speech recogniser could not process the audio.");
    }
    Cepstra out;
    out.width_ = static_cast<size_t>(fe_get_output_size(fe));
    // One more for what is left at the end.
    out.values_.assign((static_cast<size_t>(frames) + 1) * out.width_, 0);
    out.rows_.resize(static_cast<size_t>(frames) + 1);
    for (size_t i = 0; i < out.rows_.size(); ++i) out.rows_[i] = out.values_.data() + i * out.width_;
    left = samples.size();
    int32 made = frames;
    int32 tail = 0;
    if (fe_process_frames(fe, &at, &left, out.rows_.data(), &made, nullptr) < 0 || made < 0 || made > frames ||
        fe_end_utt(fe, out.rows_[static_cast<size_t>(made)], &tail) < 0) {
      return make_error("The speech recogniser could not process the audio.");
    }
    out.rows_.resize(static_cast<size_t>(made + (tail > 0 ? 1 : 0)));
    if (!out.rows_.empty()) {
      cmn_t* normaliser = cmn_init(static_cast<int32>(out.width_));
      if (normaliser == nullptr) throw std::bad_alloc();
      cmn(normaliser, out.rows_.data(), FALSE, static_cast<int32>(out.rows_.size()));
      cmn_free(normaliser);
    }
    return out;
  }

  Cepstra(Cepstra&&) = default;
  // The rows point into the values: moved, never copied.
  Cepstra(const Cepstra&) = delete;

  std::span<mfcc_t*> rows() { return rows_; }

 private:
  Cepstra() = default;

  size_t width_ = 0;
  std::vector<mfcc_t> values_;
  std::vector<mfcc_t*> rows_;
};

// Decodes one utterance; its words are appended with frames counted from the start of the input.
// `stop` is looked at between blocks: another decoder's failure ends this one too.
Status decode_utterance(ps_decoder_t* ps, std::span<const int16_t> samples, SampleRange range,
                        const std::optional<uint64_t>& deadline_ns, const std::atomic<bool>& stop,
                        std::vector<Word>& words) {
  if (range.end <= range.begin) return Status::success();
  if (past(deadline_ns)) return deadline_passed();
  Result<Cepstra> cepstra = Cepstra::of(ps, samples.subspan(range.begin, range.end - range.begin));
  if (!cepstra.ok()) return std::move(cepstra).take_error();
  if (ps_start_utt(ps) < 0) return make_error("The speech recogniser could not start an utterance.");
  const std::span<mfcc_t*> rows = cepstra->rows();
  for (size_t done = 0; done < rows.size();) {
    const size_t block = std::min(rows.size() - done, static_cast<size_t>(SEARCH_BLOCK_FRAMES));
    if (ps_process_cep(ps, rows.data() + done, static_cast<int>(block), FALSE, FALSE) < 0) {
      ps_end_utt(ps);
      return make_error("The speech recogniser could not process the audio.");
    }
    done += block;
    if (const uint64_t pause = pause_per_block_ns; pause != 0) std::this_thread::sleep_for(std::chrono::nanoseconds(pause));
    if (stop || past(deadline_ns)) {
      ps_end_utt(ps);
      return stop ? Status::success() : deadline_passed();
    }
  }
  if (ps_end_utt(ps) < 0) return make_error("The speech recogniser could not finish an utterance.");
  const int64_t offset = static_cast<int64_t>(range.begin / SAMPLES_PER_FRAME);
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

// One recording's utterances shared among decoders: each decoder takes the next utterance not yet
// taken, and results are delivered in recording order as soon as every earlier utterance is done, so
// the reader sees them in order whichever decoder finished first. The first failure stops the rest.
class Decoding {
 public:
  Decoding(std::span<const int16_t> samples, const std::vector<SampleRange>& utterances, const ModelFiles& files,
           const SpeechModule& module, const MediaTime& origin, std::optional<uint64_t> deadline_ns)
      : samples_(samples), utterances_(utterances), files_(files), module_(module), origin_(origin),
        deadline_ns_(deadline_ns),
        words_(utterances.size()), done_(utterances.size(), false) {}

  // Decodes utterances until none is left or one failed; the failure is this call's result.
  Status run() {
    try {
      ps_decoder_t* ps = nullptr;
      Status outcome = decode_all(ps);
      if (ps != nullptr) return_decoder(files_, ps);
      if (!outcome.ok()) failed_ = true;
      return outcome;
    } catch (const std::bad_alloc&) {
      failed_ = true;
      return make_error("The speech recogniser ran out of memory.");
    }
  }

 private:
  Status decode_all(ps_decoder_t*& ps) {
    for (;;) {
      const size_t index = next_++;
      if (index >= utterances_.size() || failed_) return Status::success();
      if (ps == nullptr) {
        // Loading a decoder is dear: not for an utterance the deadline would refuse anyway.
        if (past(deadline_ns_)) return deadline_passed();
        ps = take_decoder(files_);
        if (ps == nullptr) {
          return make_error("The speech model for the locale \"" + module_.locale_identifier() +
                            "\" could not be loaded.");
        }
      }
      std::vector<Word> words;
      PELLORA_RETURN_IF_ERROR(decode_utterance(ps, samples_, utterances_[index], deadline_ns_, failed_, words));
      if (failed_) return Status::success();
      finish(index, std::move(words));
    }
  }

  void finish(size_t index, std::vector<Word> words) {
    const std::lock_guard<std::mutex> held(lock_);
    words_[index] = std::move(words);
    done_[index] = true;
    while (delivered_ < done_.size() && done_[delivered_]) {
      deliver(words_[delivered_], module_, origin_);
      std::vector<Word>().swap(words_[delivered_]);
      ++delivered_;
    }
  }

  const std::span<const int16_t> samples_;
  const std::vector<SampleRange>& utterances_;
  const ModelFiles& files_;
  const SpeechModule& module_;
  const MediaTime origin_;
  const std::optional<uint64_t> deadline_ns_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex lock_;
  std::vector<std::vector<Word>> words_;
  std::vector<bool> done_;
  size_t delivered_ = 0;
};

class PocketsphinxAnalyzer final : public SpeechAnalyzer, public std::enable_shared_from_this<PocketsphinxAnalyzer> {
 public:
  PocketsphinxAnalyzer(SpeechModules modules, std::optional<uint64_t> deadline_ns)
      : modules_(std::move(modules)), deadline_ns_(deadline_ns) {}

  Task<Result<std::optional<MediaTime>>> analyze_sequence(std::shared_ptr<AsyncStream<AnalyzerInput>> inputs) override {
    auto self = shared_from_this();
    return Task<Result<std::optional<MediaTime>>>::start([self, inputs] {
      Result<std::optional<MediaTime>> outcome = std::optional<MediaTime>();
      try {
        outcome = self->analyze(*inputs);
      } catch (...) {
        outcome = make_error(escaped_failure_text());
      }
      // The results end with the failure, so their reader never waits for results that cannot come.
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
        PELLORA_RETURN_IF_ERROR(recognise(*buffer, input.start_time, *module, deadline_ns_));
      }
      const double ticks =
          std::round(static_cast<double>(buffer->frame_length()) * input.start_time.timescale / MODEL_SAMPLE_RATE_HZ);
      last_sample_time = MediaTime::make(input.start_time.value + static_cast<int64_t>(ticks), input.start_time.timescale);
    }
  }

  static Status recognise(const PcmBuffer& buffer, const MediaTime& origin, const SpeechModule& module,
                          std::optional<uint64_t> deadline_ns) {
    const std::string& locale = module.locale_identifier();
    if (model_status_for_locale(locale) != AssetStatus::installed) {
      return make_error("No speech model is installed for the locale \"" + locale + "\".");
    }
    const std::optional<ModelFiles> files = model_files_for_locale(locale);
    const std::span<const int16_t> samples(buffer.int16_channel_data(0), buffer.frame_length());
    std::vector<SampleRange> utterances;
    for (const SampleRange& range : find_speech_ranges(samples)) {
      for (const SampleRange& piece : split_long_range(samples, range, MAX_UTTERANCE_SAMPLES)) utterances.push_back(piece);
    }
    if (utterances.empty()) return Status::success();
    // The first utterance would meet the deadline before anything is decoded: nor is the model checked.
    if (past(deadline_ns)) return deadline_passed();
    // pocketsphinx would end the process on many a damaged model file instead of reporting it.
    if (Status usable = check_model_files(*files); !usable.ok()) {
      return make_error("The speech model for the locale \"" + locale + "\" cannot be used: " + usable.error() + ".");
    }
    Decoding decoding(samples, utterances, *files, module, origin, deadline_ns);
    const size_t decoders = std::min({usable_processors(), decoders_that_fit(), utterances.size()});
    // No helper decodes after this returns or throws, so they may use `decoding` and what it refers to.
    return run_beside_helpers(decoders - 1, [&decoding] { return decoding.run(); });
  }

  SpeechModules modules_;
  const std::optional<uint64_t> deadline_ns_;
};

}  // namespace

void set_decoding_pause_for_testing(uint64_t nanoseconds_per_block) { pause_per_block_ns = nanoseconds_per_block; }

std::shared_ptr<SpeechAnalyzer> make_speech_analyzer(SpeechModules modules, std::optional<SpeechAnalyzerOptions> options) {
  return std::make_shared<PocketsphinxAnalyzer>(std::move(modules),
                                                options ? options->deadline_monotonic_ns : std::nullopt);
}

}  // namespace pellora::platform::speech
