// pellora-speech-client: asks the speech worker to transcribe one recording, as the desktop application
// does, and prints the answer.
//
//   pellora-speech-client --worker PROGRAM --audio FILE [--raw] [--mode speech|dictation] [--locale ID]
//                         [--ensure-assets] [--echo]
//
// FILE is a 16 kHz mono WAV file (16-bit PCM or 32-bit float), or with --raw little-endian 32-bit
// floats. --echo asks for the transport receipt (sample count and checksum of the audio as it arrived)
// instead of recognition; --ensure-assets lets the worker install missing language assets first. The
// locale defaults to en-US, the mode to speech. Starts the worker, runs one session over a connection
// and prints the worker's JSON answer and a line feed. The worker accepts only a peer signed as the
// desktop application: this program is signed so.
//
// Exit status: 0 for words (or the receipt), 3 when the worker answered with a failure (its deadline,
// a locale without a model, a damaged model), 4 when it heard nothing to transcribe, 1 when no
// answer came (the recording, the worker or the session failed), 2 for a usage mistake.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/apple_speech_worker/speech_request_format.h"
#include "base/input_file.h"
#include "base/usage.h"
#include "core/worker_service/worker_program.h"
#include "core/apple_speech_worker/client/audio_file.h"
#include "core/apple_speech_worker/client/speech_answer.h"
#include "core/apple_speech_worker/client/speech_request.h"

namespace {

using namespace pellora;

constexpr const char* USAGE =
    "usage: pellora-speech-client --worker PROGRAM --audio FILE [--raw] [--mode speech|dictation] [--locale ID] "
    "[--ensure-assets] [--echo]\n"
    "FILE is a WAV file of 16,000 Hz mono samples, 16-bit PCM or 32-bit float; with --raw, little-endian 32-bit\n"
    "floats at 16,000 Hz. Other rates, channel counts and sample formats are refused: convert them first, e.g.\n"
    "with sox IN.wav -r 16000 -c 1 -b 16 OUT.wav\n"
    "A recording longer than 600 seconds is refused before it is sent.\n"
    "The worker's JSON answer is printed whatever it says. Exit status: 0 words (or the --echo receipt),\n"
    "3 the worker answered with a failure (\"runtimeSupported\" false), 4 it heard nothing to transcribe,\n"
    "1 no answer (the recording, the worker or the session failed), 2 a usage mistake.\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "pellora-speech-client: %s\n", message.c_str());
  return 1;
}

struct Options {
  std::string worker;
  std::string audio;
  bool raw = false;
  tools::SpeechRequestOptions request;
};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  bool mode_seen = false, locale_seen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    auto value = [&](std::string& out) -> Status {
      if (!out.empty()) return make_error(std::string(name) + " is given twice");
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) return make_error(std::string(name) + " needs a value");
      out = argv[++i];
      return Status::success();
    };
    auto flag = [&](bool& out) -> Status {
      if (out) return make_error(std::string(name) + " is given twice");
      out = true;
      return Status::success();
    };
    if (name == "--worker") {
      PELLORA_RETURN_IF_ERROR(value(options.worker));
    } else if (name == "--audio") {
      PELLORA_RETURN_IF_ERROR(value(options.audio));
    } else if (name == "--raw") {
      PELLORA_RETURN_IF_ERROR(flag(options.raw));
    } else if (name == "--ensure-assets") {
      PELLORA_RETURN_IF_ERROR(flag(options.request.ensure_assets));
    } else if (name == "--echo") {
      PELLORA_RETURN_IF_ERROR(flag(options.request.echo));
    } else if (name == "--mode") {
      std::string mode;
      PELLORA_RETURN_IF_ERROR(flag(mode_seen));
      PELLORA_RETURN_IF_ERROR(value(mode));
      if (mode == "speech") {
        options.request.mode = apple_speech_worker::AppleSpeechMode::Speech;
      } else if (mode == "dictation") {
        options.request.mode = apple_speech_worker::AppleSpeechMode::Dictation;
      } else {
        return make_error("--mode is speech or dictation");
      }
    } else if (name == "--locale") {
      std::string locale;
      PELLORA_RETURN_IF_ERROR(flag(locale_seen));
      PELLORA_RETURN_IF_ERROR(value(locale));
      options.request.locale = locale;
    } else {
      return make_error("unknown argument " + std::string(name));
    }
  }
  if (options.worker.empty() || options.audio.empty()) return make_error("--worker and --audio are required");
  return options;
}

int run(int argc, char** argv) {
  if (asks_for_help(argc, argv)) return print_usage(USAGE);
  auto options = parse_options(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "pellora-speech-client: %s\n%s", options.error().c_str(), USAGE);
    return 2;
  }
  if (Status program = worker_service::check_worker_program(options->worker); !program.ok()) {
    return fail(program.error());
  }
  auto file = open_input_file(options->audio);
  if (!file.ok()) return fail("--audio: " + file.error());
  tools::FileSource source(std::move(*file));
  tools::RequestSamples samples;
  Status read = options->raw ? tools::read_raw_float_samples(source, samples) : tools::read_wav_samples(source, samples);
  if (!read.ok()) return fail(source.read_failed() ? "--audio: " + read.error() : options->audio + ": " + read.error());
  auto request = tools::build_speech_request(options->request, samples);
  if (!request.ok()) return fail(options->audio + ": " + request.error());

  auto answer =
      worker_service::run_worker_program(options->worker, *request, apple_speech_worker::MAX_BRIDGE_RESPONSE_BYTES);
  if (!answer.ok()) return fail(answer.error());
  // The answer is printed whatever it says; the status tells a script what it says.
  const tools::SpeechAnswerOutcome outcome = tools::judge_speech_answer(*answer, options->request.echo);
  if (outcome.status != 0) std::fprintf(stderr, "pellora-speech-client: %s\n", outcome.message.c_str());
  const int written = write_answer_line("pellora-speech-client",
                                        std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
  return written != 0 ? written : outcome.status;
}

}  // namespace

int main(int argc, char** argv) { return pellora::run_main("pellora-speech-client", argc, argv, run); }
