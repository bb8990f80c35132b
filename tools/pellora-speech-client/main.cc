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
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/apple_speech_worker/speech_request_format.h"
#include "base/usage.h"
#include "platform/xpc/socket_transport.h"
#include "core/worker_service/session_client.h"
#include "core/apple_speech_worker/client/audio_file.h"
#include "core/apple_speech_worker/client/speech_request.h"

namespace {

using namespace pellora;

constexpr const char* USAGE =
    "usage: pellora-speech-client --worker PROGRAM --audio FILE [--raw] [--mode speech|dictation] [--locale ID] "
    "[--ensure-assets] [--echo]\n";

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

Result<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error("cannot read " + path);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_for_help(argc, argv)) return print_usage(USAGE);
  auto options = parse_options(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "pellora-speech-client: %s\n%s", options.error().c_str(), USAGE);
    return 2;
  }
  auto file = read_file(options->audio);
  if (!file.ok()) return fail(file.error());
  auto samples = options->raw ? tools::read_raw_float_samples(*file) : tools::read_wav_samples(*file);
  if (!samples.ok()) return fail(options->audio + ": " + samples.error());
  auto request = tools::build_speech_request(options->request, *samples);
  if (!request.ok()) return fail(options->audio + ": " + request.error());

  auto worker = platform::xpc::ServiceProcess::launch(options->worker);
  if (!worker.ok()) return fail("cannot start the worker: " + worker.error());
  auto connection = (*worker)->connect();
  if (!connection.ok()) return fail("cannot connect to the worker: " + connection.error());
  // Replies are read by the sends that wait for them; events (the worker going away) need no action.
  xpc_connection_set_event_handler(connection->get(), [](xpc_object_t) {});
  xpc_connection_resume(connection->get());

  auto answer =
      worker_service::run_worker_session(connection->get(), *request, apple_speech_worker::MAX_BRIDGE_RESPONSE_BYTES);
  if (!answer.ok()) return fail(answer.error());

  // The worker ends once the last byte is pulled; anything else means it did not finish cleanly.
  const std::optional<int> status = (*worker)->wait_for_exit(std::chrono::seconds(10));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return fail("the worker did not end with status 0 after the session");
  }
  std::fwrite(answer->data(), 1, answer->size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
