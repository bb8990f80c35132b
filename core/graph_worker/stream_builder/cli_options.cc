#include "core/graph_worker/stream_builder/cli_options.h"

#include <algorithm>
#include <utility>

namespace pellora::tools {

Result<CliOptions> parse_cli_options(int argc, char** argv, const std::vector<std::string>& known) {
  CliOptions options;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) return make_error("unexpected argument " + arg);
    const std::string name = arg.substr(2);
    if (std::find(known.begin(), known.end(), name) == known.end()) return make_error("unknown option " + arg);
    if (i + 1 >= argc) return make_error(arg + " needs a value");
    if (!options.emplace(name, argv[i + 1]).second) return make_error(arg + " given twice");
  }
  return options;
}

Result<StreamSpec> stream_spec_from_options(const CliOptions& options) {
  StreamSpec stream_spec;
  stream_spec.request_json = options.at("request");
  auto notes = read_notes_folder(options.at("notes"));
  if (!notes.ok()) return std::move(notes).take_error();
  stream_spec.notes = std::move(*notes);
  if (auto it = options.find("vocabulary"); it != options.end()) {
    auto text = read_file(it->second);
    if (!text.ok()) return std::move(text).take_error();
    stream_spec.vocabulary_json = std::move(*text);
  }
  if (auto it = options.find("corrections"); it != options.end()) {
    auto text = read_file(it->second);
    if (!text.ok()) return std::move(text).take_error();
    auto corrections = parse_corrections(*text);
    if (!corrections.ok()) return std::move(corrections).take_error();
    stream_spec.corrections = std::move(*corrections);
  }
  auto nonce = options.count("nonce") ? parse_request_nonce(options.at("nonce")) : random_request_nonce();
  if (!nonce.ok()) return std::move(nonce).take_error();
  stream_spec.request_nonce = *nonce;
  return stream_spec;
}

}  // namespace pellora::tools
