/*
 * Turns a tool's command line into a map of option names to values. It then turns that map into a
 * FolderStreamSpec by reading the optional vocabulary and corrections files, listing the notes
 * folder and settling the request nonce. parse_cli_options must run first, since
 * folder_stream_spec_from_options reads only the map it returns. The two help texts are built from
 * fixed tables and worker constants for --help.
 */
#include "core/graph_worker/stream_builder/cli_options.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/input_file.h"
#include "core/graph/index/budget.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/worker_frames.h"

namespace pellora::tools {

Result<CliOptions> parse_cli_options(int argc, char** argv, const std::vector<std::string>& known) {
  CliOptions options;
  // Arguments are taken in pairs. For prog --notes dir --request r, i is 1 and then 3, and each
  // time argv[i] is the name and argv[i + 1] its value. A name left without a value fails on the
  // check below.
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    // rfind from position 0 only tests the prefix, so "-x" or a bare value in a name's place is
    // refused rather than skipped.
    if (arg.rfind("--", 0) != 0) return make_error("unexpected argument " + arg);
    const std::string name = arg.substr(2);
    if (std::find(known.begin(), known.end(), name) == known.end()) return make_error("unknown option " + arg);
    if (i + 1 >= argc) return make_error(arg + " needs a value");
    // emplace leaves an existing entry untouched and returns false, so a repeated name never
    // overwrites its first value; the whole parse fails instead.
    if (!options.emplace(name, argv[i + 1]).second) return make_error(arg + " given twice");
  }
  return options;
}

Result<FolderStreamSpec> folder_stream_spec_from_options(const CliOptions& options) {
  FolderStreamSpec plan;
  // at() throws std::out_of_range when a key is absent, so --request and --notes must be among the
  // options given. The optional ones are looked up with find.
  plan.request_json = options.at("request");
  // The side files first, each sized before it is read: they are small, and a mistake in one is
  // better said before the notes are listed.
  if (auto it = options.find("vocabulary"); it != options.end()) {
    auto text = read_input_file(it->second, EmptyFile::kRefused, graph_worker::MAX_VOCABULARY_FRAME_BYTES);
    if (!text.ok()) return make_error("--vocabulary: " + text.error());
    plan.vocabulary_json = std::move(*text);
  }
  if (auto it = options.find("corrections"); it != options.end()) {
    // Corrections travel inside the notes' frames, so a file larger than a whole request cannot be sent.
    auto text = read_input_file(it->second, EmptyFile::kRefused, graph_worker::MAX_POLICY_GRAPH_INPUT_BYTES);
    if (!text.ok()) return make_error("--corrections: " + text.error());
    auto corrections = parse_corrections(*text);
    if (!corrections.ok()) return std::move(corrections).take_error();
    plan.corrections = std::move(*corrections);
  }
  auto notes = list_notes_folder(options.at("notes"));
  if (!notes.ok()) return std::move(notes).take_error();
  plan.notes = std::move(*notes);
  // Both branches yield a Result, so a malformed --nonce fails here in the same way a failed
  // random draw does.
  auto nonce = options.count("nonce") ? parse_request_nonce(options.at("nonce")) : random_request_nonce();
  if (!nonce.ok()) return std::move(nonce).take_error();
  plan.request_nonce = *nonce;
  return plan;
}

namespace {

struct OperationHelp {
  std::string_view answer;
  std::string_view example;
};

// In the order of graph_worker::PROJECTION_OPERATION_TEXTS.
constexpr std::array<OperationHelp, 8> OPERATION_HELP = {{
    {"the statistics of the index the notes make, with alias suggestions", R"({"operation":"rebuild_stats"})"},
    {"the best-ranked people, with their open commitments and the statistics when asked",
     R"({"operation":"people","limit":10,"include_commitments":true,"include_stats":false})"},
    {"the best-ranked people", R"({"operation":"relationship_map","limit":20})"},
    {"the best-ranked people and their open commitments", R"({"operation":"relationship_context","limit":10})"},
    {"one person's profile; the selector is a slug, name or alias",
     R"({"operation":"person_profile","selector":"Priya Nair"})"},
    {"open commitments, of one person when a selector is given (it may be left out)",
     R"({"operation":"commitments","selector":"Priya Nair","limit":50})"},
    {"people met at least three times and not seen for more than 21 days",
     R"({"operation":"losing_touch","limit":10})"},
    {"names and title words to bias a speech recogniser", R"({"operation":"parakeet_boost_phrases","limit":100})"},
}};
// Each help row is paired with an operation name by index alone, so both tables must keep the same
// order. This assertion checks only that their lengths match.
static_assert(OPERATION_HELP.size() == graph_worker::PROJECTION_OPERATION_TEXTS.size());

}  // namespace

std::string request_help() {
  std::string help = "The request is one JSON object whose \"operation\" names one of eight questions:\n";
  for (size_t i = 0; i < OPERATION_HELP.size(); ++i) {
    help += "  ";
    help += graph_worker::PROJECTION_OPERATION_TEXTS[i];
    help += ": ";
    help += OPERATION_HELP[i].answer;
    help += "\n    ";
    help += OPERATION_HELP[i].example;
    help += "\n";
  }
  // The ranges are built from the graph constants, so this text follows them when they change.
  help += "Every field shown is required but the commitments' selector; the names match exactly, letter case\n"
          "included. A limit (the most rows wanted) is 0 to " + std::to_string(graph::MAX_PROJECTION_LIMIT) +
          "; a selector is at most " + std::to_string(graph::MAX_ENTITY_FIELD_BYTES) + " bytes.\n";
  return help;
}

std::string corpus_limits_help() {
  return "Limits (the worker's): at most 4,096 notes, refused before any is read; each note at most 16 MiB and\n"
         "UTF-8 text; the whole stream (notes, their identifiers and corrections, the vocabulary and the\n"
         "request) at most 112 MiB; the vocabulary file at most 16 MiB, the corrections file at most 112 MiB.\n";
}

}  // namespace pellora::tools
