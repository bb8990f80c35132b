// pellora-graph-client: asks the graph worker one question about a folder of notes, as the desktop
// application does, and prints the answer.
//
//   pellora-graph-client --worker PROGRAM --notes DIR --request JSON
//                        [--vocabulary FILE] [--corrections FILE] [--nonce HEX]
//
// Builds the policy graph stream (the options mean what they mean to pellora-graph-stream), starts the
// worker, runs one session over a connection, checks that the envelope repeats the request nonce and
// the manifest digest that were sent, and prints the envelope's "response" JSON and a line feed.
// The worker accepts only a peer signed as the desktop application: this program is signed so.
// The request is checked here by the worker's own rules first: the worker never says why it refuses.
#include <cstdio>
#include <optional>
#include <string>

#include "base/usage.h"
#include "core/graph_worker/response_envelope.h"
#include "core/worker_service/session.h"
#include "core/worker_service/worker_program.h"
#include "core/graph_worker/stream_builder/cli_options.h"
#include "core/graph_worker/stream_builder/envelope_answer.h"
#include "core/graph_worker/stream_builder/folder_stream.h"
#include "core/graph_worker/stream_builder/stream_builder.h"

namespace {

using namespace pellora;

constexpr const char* USAGE =
    "usage: pellora-graph-client --worker PROGRAM --notes DIR --request JSON [--vocabulary FILE] "
    "[--corrections FILE] [--nonce HEX]\n";

// The usage, what the options mean, and the requests.
std::string help() {
  return std::string(USAGE) +
         "Asks the graph worker PROGRAM one question about the notes below DIR (each in a subfolder) and prints\n"
         "the answer. FILE for --vocabulary holds the known people, for --corrections the speaker corrections\n"
         "by note; HEX is the request nonce, 32 hexadecimal digits (random by default).\n" +
         tools::corpus_limits_help() + tools::request_help();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pellora-graph-client: %s\n", message.c_str());
  return 1;
}

int run(int argc, char** argv) {
  if (asks_for_help(argc, argv)) return print_usage(help().c_str());
  auto options = tools::parse_cli_options(argc, argv,
                                          {"worker", "notes", "request", "vocabulary", "corrections", "nonce"});
  if (!options.ok() || !options->count("worker") || !options->count("notes") || !options->count("request")) {
    if (!options.ok()) std::fprintf(stderr, "pellora-graph-client: %s\n", options.error().c_str());
    std::fputs(USAGE, stderr);
    return 2;
  }
  const std::string& worker = options->at("worker");
  if (Status program = worker_service::check_worker_program(worker); !program.ok()) return fail(program.error());
  if (Status request = tools::check_projection_request_json(options->at("request")); !request.ok()) {
    return fail(request.error() + " (--help lists the requests)");
  }
  auto plan = tools::folder_stream_spec_from_options(*options);
  if (!plan.ok()) return fail(plan.error());
  // The notes are read (ahead, on helper threads) while the worker starts, and each chunk of the
  // stream is sent as soon as it is full: the stream is never held whole.
  auto stream = tools::FolderStream::open(std::move(*plan));
  if (!stream.ok()) return fail(stream.error());
  std::optional<tools::WrittenStream> sent;
  auto envelope = worker_service::run_worker_program(
      worker,
      [&](const worker_service::RequestChunkSender& send) -> Status {
        auto written = (*stream)->write(worker_service::MAX_CHUNK_BYTES, send);
        if (!written.ok()) return std::move(written).take_error();
        sent = *written;
        return Status::success();
      },
      graph_worker::MAX_GRAPH_RESPONSE_BYTES);
  if (!envelope.ok()) return fail(envelope.error());
  auto answer = tools::envelope_answer(*envelope, sent->request_nonce, sent->manifest_sha256);
  if (!answer.ok()) return fail(answer.error());
  return write_answer_line("pellora-graph-client", *answer);
}

}  // namespace

int main(int argc, char** argv) { return pellora::run_main("pellora-graph-client", argc, argv, run); }
