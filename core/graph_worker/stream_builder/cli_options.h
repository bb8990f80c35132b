// The command-line options the stream tool and the client share: "--name value" pairs, and the description
// of the stream they make (--notes, --request, --vocabulary, --corrections, --nonce).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/graph_worker/stream_builder/folder_stream.h"
#include "core/graph_worker/stream_builder/stream_builder.h"

namespace pellora::tools {

using CliOptions = std::map<std::string, std::string>;

// Each argument after the program name must be "--name value" with a name from `known`, given once.
Result<CliOptions> parse_cli_options(int argc, char** argv, const std::vector<std::string>& known);

// Reads the optional files, lists the notes folder (reading no note) and draws a nonce unless --nonce
// gives one.
Result<FolderStreamSpec> folder_stream_spec_from_options(const CliOptions& options);

// What --help says of --request: the eight operations, each with what it answers and one example
// request, and the ranges of the fields, as the worker reads and checks them.
std::string request_help();

// What --help says of the notes: the limits of one request's corpus.
std::string corpus_limits_help();

}  // namespace pellora::tools
