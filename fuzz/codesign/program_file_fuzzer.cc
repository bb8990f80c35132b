// Asserts: a program file checked as a peer's never passes the requirement when its signature fails.
//
// In full: a program file checked the way a peer's program is (static code at a path, its validity against a
// requirement, its signing information) yields one of the documented statuses, never a crash; valid code that holds
// no requirement has a code-directory hash, and code that fails validity is never said to satisfy the requirement.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/codesign/code_signing.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_files.h"

namespace {

using namespace pellora::platform::codesign;


const std::string& path() {
  static const std::string file = make_scratch_file("program-file-fuzz");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::optional<Requirement> requirement = [] {
    std::optional<Requirement> parsed;
    check(requirement_create_with_string("identifier \"com.example.app\" and anchor apple generic", 0, &parsed) ==
          STATUS_OK);
    return parsed;
  }();
  write_scratch_file(path(), std::string_view(reinterpret_cast<const char*>(data), size));

  std::unique_ptr<StaticCode> code;
  if (static_code_create_with_path(path(), FLAGS_DEFAULT, &code) != STATUS_OK) return 0;
  check(code != nullptr);
  const OSStatus valid = static_code_check_validity(*code, FLAGS_DEFAULT, nullptr);
  const OSStatus meets = static_code_check_validity(*code, STRICT_VALIDATE, &*requirement);
  check(valid != STATUS_REQUIREMENT_FAILED);
  if (valid != STATUS_OK) check(meets == valid);
  if (meets == STATUS_OK) check(valid == STATUS_OK);

  SigningInformation information;
  if (code_copy_signing_information(*code, FLAGS_DEFAULT, &information) == STATUS_OK && valid == STATUS_OK) {
    check(information.unique.has_value());
  }
  return 0;
}
