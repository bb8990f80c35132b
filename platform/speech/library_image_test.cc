/*
 * Tests library_image_is_whole against the speech framework library this process loaded and
 * against damaged copies of it written to a per-process temporary folder. Each case overwrites the
 * same file, and only the unaltered copy may count as whole.
 */
#include "platform/speech/library_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/speech/framework_loader.h"

namespace pellora::platform::speech {
namespace {

namespace fs = std::filesystem;

TEST(LibraryImage, OnlyAWholeImageOfThisMachineCounts) {
  const std::optional<std::string> library = loaded_speech_framework_path();
  ASSERT_TRUE(library);
  std::ifstream in(*library, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 4096u);

  const fs::path folder = fs::temp_directory_path() / ("pellora-library-image-" + std::to_string(getpid()));
  // Clears anything left by an earlier run that had the same process id.
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::string other_machine = bytes;
  // A nonzero XOR always changes the byte, so e_machine no longer matches this machine while every
  // offset stays valid, which isolates the machine check.
  other_machine[18] = static_cast<char>(other_machine[18] ^ 0x7f);  // e_machine
  struct Case {
    const char* name;
    std::string content;
    bool whole;
  };
  const Case cases[] = {
      {"the library as built", bytes, true},
      {"cut in its section headers", bytes.substr(0, bytes.size() - 1), false},
      {"cut in the middle of its code", bytes.substr(0, bytes.size() / 2), false},
      {"cut in its program headers", bytes.substr(0, 72), false},
      {"cut in its file header", bytes.substr(0, 10), false},
      {"empty", "", false},
      {"another machine's", other_machine, false},
      {"not ELF", "#!/bin/sh\n" + std::string(8192, ' '), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder / "lib.so";
    // The temporary stream is flushed and closed at the end of this statement, before the check
    // opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(library_image_is_whole(path.string()), c.whole);
  }
  EXPECT_FALSE(library_image_is_whole((folder / "missing.so").string()));
  // Opening a folder read-only succeeds, so this case relies on the regular-file test.
  EXPECT_FALSE(library_image_is_whole(folder.string()));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace pellora::platform::speech
