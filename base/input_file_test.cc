#include "base/input_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellora {
namespace {

namespace fs = std::filesystem;

class InputFileTest : public ::testing::Test {
 protected:
  InputFileTest() : folder_(fs::temp_directory_path() / ("pellora-input-file-" + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "text") << "two\nlines\n";
    std::ofstream(folder_ / "empty");
  }
  ~InputFileTest() override {
    fs::remove_all(folder_);
    for (int fd : pipes_) ::close(fd);
  }

  std::string path(const char* name) const { return (folder_ / name).string(); }

  // A pipe that holds `contents` and then ends, by the name /proc gives it; closed with the test.
  std::string piped(std::string_view contents) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    if (::write(fds[1], contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) return "no pipe";
    ::close(fds[1]);
    pipes_.push_back(fds[0]);
    return "/proc/self/fd/" + std::to_string(fds[0]);
  }

 private:
  fs::path folder_;
  std::vector<int> pipes_;
};

// What a user may name where a file is wanted, each answered with the contents or one sentence.
TEST_F(InputFileTest, ReadsFilesAndRefusesWhatIsNoFile) {
  struct Case {
    std::string path;
    EmptyFile empty;
    std::string expected;  // the contents, or the failure's text after "!"
  };
  const Case cases[] = {
      {path("text"), EmptyFile::kRefused, "two\nlines\n"},
      {path("empty"), EmptyFile::kAccepted, ""},
      {path("empty"), EmptyFile::kRefused, "!" + path("empty") + " is empty"},
      {path("missing"), EmptyFile::kRefused, "!cannot open " + path("missing") + ": No such file or directory"},
      {path(""), EmptyFile::kRefused, "!" + path("") + " is a folder, not a file"},
      {"/dev/null", EmptyFile::kAccepted, "!/dev/null is a device, not a file"},
      // A regular file whose reading fails, whoever the reader is (no mode keeps root out).
      {"/proc/self/mem", EmptyFile::kRefused, "!cannot read /proc/self/mem: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> read = read_input_file(c.path, c.empty);
    EXPECT_EQ(read.ok() ? *read : "!" + read.error(), c.expected);
  }
}

// A pipe (a FIFO, or what a shell's <(...) names) is read to its end; one handed on to be opened
// again by someone else is not a file.
TEST_F(InputFileTest, ReadsAPipeToItsEndButChecksOnlyRegularFilesForOthers) {
  Result<std::string> read = read_input_file(piped("piped"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "piped");

  EXPECT_TRUE(check_regular_input_file(path("text")).ok());
  EXPECT_EQ(check_regular_input_file(path("empty")).error(), path("empty") + " is empty");
  EXPECT_EQ(check_regular_input_file(path("")).error(), path("") + " is a folder, not a file");
  const std::string pipe_path = piped("");
  EXPECT_EQ(check_regular_input_file(pipe_path).error(), pipe_path + " is a pipe, not a file");
}

// Opened to be read in pieces: a regular file's size is known before it is read, a pipe's is not;
// either that holds nothing fails its first read, as read_input_file refuses it.
TEST_F(InputFileTest, OpensFilesAndPipesToBeReadInPieces) {
  const std::string pipe_path = piped("piped");
  struct Case {
    std::string path;
    std::optional<uint64_t> size;
    std::string expected;  // the contents, read 3 bytes at a time, or the failure's text after "!"
  };
  const Case cases[] = {
      {path("text"), 10, "two\nlines\n"},
      {pipe_path, std::nullopt, "piped"},
      {path("empty"), std::nullopt, "!" + path("empty") + " is empty"},
      {path(""), std::nullopt, "!" + path("") + " is a folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<InputFile> file = open_input_file(c.path);
    std::string read = file.ok() ? "" : "!" + file.error();
    if (file.ok()) {
      EXPECT_EQ(file->size(), c.size);
      uint8_t piece[3];
      for (;;) {
        Result<size_t> got = file->read(piece);
        if (!got.ok()) read = "!" + got.error();
        if (!got.ok() || *got == 0) break;
        read.append(reinterpret_cast<const char*>(piece), *got);
      }
    }
    EXPECT_EQ(read, c.expected);
  }
}

// A size limit refuses a regular file by its size and a pipe as soon as it has given one byte more;
// exactly the limit passes.
TEST_F(InputFileTest, RefusesWhatPassesTheLimitInConstantMemory) {
  EXPECT_EQ(*read_input_file(path("text"), EmptyFile::kRefused, 10), "two\nlines\n");
  EXPECT_EQ(read_input_file(path("text"), EmptyFile::kRefused, 9).error(), path("text") + " is larger than 9 bytes");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // One byte past the limit, more than the pipe holds: the writer finishes only as the reader reads.
  const std::string piped((1 << 16) + 1, 'p');
  std::thread writer([&] {
    size_t written = 0;
    while (written < piped.size()) {
      const ssize_t n = ::write(fds[1], piped.data() + written, piped.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  Result<std::string> read = read_input_file("/proc/self/fd/" + std::to_string(fds[0]), EmptyFile::kRefused, 1 << 16);
  writer.join();
  ::close(fds[0]);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "/proc/self/fd/" + std::to_string(fds[0]) + " is larger than 65536 bytes");
}

}  // namespace
}  // namespace pellora
