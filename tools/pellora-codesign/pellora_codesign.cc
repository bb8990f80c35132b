// pellora-codesign: signs programs with an anchor key and shows or checks their signatures.
//
//   pellora-codesign sign --identifier ID [--team TEAM] --key PRIVATE.pem [--output OUT] PROGRAM
//   pellora-codesign verify [--requirement TEXT] PROGRAM
//   pellora-codesign show PROGRAM
//
// verify checks against the trusted anchor compiled into this build and exits 0 only for valid code that
// meets the requirement; otherwise it prints the status and exits 1. A PROGRAM or key that is no file
// (a folder, a device, an empty or unreadable file) is named with the reason on standard error, status 1.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/input_file.h"
#include "base/usage.h"
#include "platform/codesign/code_signing.h"
#include "platform/codesign/signer.h"

namespace cs = pellora::platform::codesign;

namespace {

constexpr const char* USAGE =
    "usage: pellora-codesign sign --identifier ID [--team TEAM] --key PRIVATE.pem [--output OUT] PROGRAM\n"
    "       pellora-codesign verify [--requirement TEXT] PROGRAM\n"
    "       pellora-codesign show PROGRAM\n";

int usage() {
  std::fputs(USAGE, stderr);
  return 2;
}

// A program or key that is no file gets its reason here, not a bare status code.
bool is_input_file(const std::string& path) {
  pellora::Status file = pellora::check_regular_input_file(path);
  if (!file.ok()) std::fprintf(stderr, "pellora-codesign: %s\n", file.error().c_str());
  return file.ok();
}

// Splits "--name value" pairs from the one positional argument; false on anything else.
bool parse_options(int argc, char** argv, const std::vector<std::string>& names,
                   std::map<std::string, std::string>* options, std::string* program) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      std::string name = arg.substr(2);
      bool known = false;
      for (const auto& n : names) known = known || n == name;
      if (!known || i + 1 >= argc || options->count(name) != 0) return false;
      (*options)[name] = argv[++i];
    } else {
      if (!program->empty()) return false;
      *program = arg;
    }
  }
  return !program->empty();
}

int sign(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::string program;
  if (!parse_options(argc, argv, {"identifier", "team", "key", "output"}, &options, &program) ||
      options.count("identifier") == 0 || options.count("key") == 0) {
    return usage();
  }
  if (!is_input_file(options["key"]) || !is_input_file(program)) return 1;
  auto key = cs::SigningKey::load_pem(options["key"]);
  if (!key.ok()) {
    std::fprintf(stderr, "pellora-codesign: %s\n", key.error().c_str());
    return 1;
  }
  const std::string output = options.count("output") ? options["output"] : program;
  auto status = cs::sign_program_file(program, output, options["identifier"], options["team"], *key);
  if (!status.ok()) {
    std::fprintf(stderr, "pellora-codesign: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}

int verify(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::string program;
  if (!parse_options(argc, argv, {"requirement"}, &options, &program)) return usage();
  if (!is_input_file(program)) return 1;
  std::optional<cs::Requirement> requirement;
  if (options.count("requirement")) {
    cs::OSStatus status = cs::requirement_create_with_string(options["requirement"], cs::FLAGS_DEFAULT, &requirement);
    if (status != cs::STATUS_OK) {
      std::fprintf(stderr, "pellora-codesign: the requirement is malformed (status %d)\n", status);
      return 1;
    }
  }
  std::unique_ptr<cs::StaticCode> code;
  cs::OSStatus status = cs::static_code_create_with_path(program, cs::FLAGS_DEFAULT, &code);
  if (status == cs::STATUS_OK) {
    status = cs::static_code_check_validity(*code, cs::FLAGS_DEFAULT, requirement ? &*requirement : nullptr);
  }
  if (status != cs::STATUS_OK) {
    std::printf("%s: invalid (status %d)\n", program.c_str(), status);
    return 1;
  }
  std::printf("%s: valid\n", program.c_str());
  return 0;
}

int show(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::string program;
  if (!parse_options(argc, argv, {}, &options, &program)) return usage();
  if (!is_input_file(program)) return 1;
  std::unique_ptr<cs::StaticCode> code;
  cs::SigningInformation info;
  cs::OSStatus status = cs::static_code_create_with_path(program, cs::FLAGS_DEFAULT, &code);
  if (status == cs::STATUS_OK) status = cs::code_copy_signing_information(*code, cs::FLAGS_DEFAULT, &info);
  if (status != cs::STATUS_OK) {
    std::printf("%s: unreadable signature (status %d)\n", program.c_str(), status);
    return 1;
  }
  if (!info.unique) {
    std::printf("%s: unsigned\n", program.c_str());
    return 1;
  }
  std::printf("identifier=%s\nteam=%s\ncdhash=%s\n", info.identifier.value_or("").c_str(),
              info.team_identifier.value_or("").c_str(), pellora::to_lower_hex(*info.unique).c_str());
  return 0;
}

int run(int argc, char** argv) {
  if (pellora::asks_for_help(argc, argv)) return pellora::print_usage(USAGE);
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "sign") return sign(argc, argv);
  if (command == "verify") return verify(argc, argv);
  if (command == "show") return show(argc, argv);
  return usage();
}

}  // namespace

int main(int argc, char** argv) { return pellora::run_main("pellora-codesign", argc, argv, run); }
