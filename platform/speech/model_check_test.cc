#include "platform/speech/model_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pellora::platform::speech {
namespace {

namespace fs = std::filesystem;

const fs::path INSTALLED = "/usr/share/pocketsphinx/model/en-us";

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A copy of the installed model (links to its files) with one file replaced or removed.
class ModelCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(INSTALLED / "en-us" / "mdef")) GTEST_SKIP() << "no model at " << INSTALLED;
    root_ = fs::temp_directory_path() / ("pellora-model-check-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "en-us");
    for (const fs::directory_entry& entry : fs::directory_iterator(INSTALLED / "en-us")) {
      fs::create_symlink(entry.path(), root_ / "en-us" / entry.path().filename());
    }
    fs::create_symlink(INSTALLED / "cmudict-en-us.dict", root_ / "cmudict-en-us.dict");
    files_ = ModelFiles{(root_ / "en-us").string(), (INSTALLED / "en-us.lm.bin").string(),
                        (root_ / "cmudict-en-us.dict").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file(const std::string& name) const {
    return name == "cmudict-en-us.dict" ? root_ / name : root_ / "en-us" / name;
  }

  fs::path root_;
  ModelFiles files_;
};

TEST_F(ModelCheck, TheInstalledModelPasses) {
  const Status checked = check_model_files(files_);
  EXPECT_TRUE(checked.ok()) << checked.error();
}

TEST_F(ModelCheck, EachDamagedFileIsNamed) {
  // Each damage made to a fresh copy of one file; -1 cuts the last byte, a flip changes one byte
  // `at` from the end.
  struct Case {
    std::string name;
    enum { cut, flip, remove } damage;
    long long at;  // bytes kept (negative: counted from the end) or the byte flipped
    std::string error;
  };
  const Case cases[] = {
      {"mdef", Case::cut, 0, "its file \"mdef\" is empty"},
      {"mdef", Case::cut, 60, "its file \"mdef\" is cut short"},
      {"mdef", Case::cut, -1'479'588, "its file \"mdef\" is cut short"},
      {"mdef", Case::cut, -1, "its file \"mdef\" is cut short"},
      {"means", Case::cut, -1, "its file \"means\" is cut short"},
      {"means", Case::cut, -4, "its file \"means\" is cut short"},
      {"means", Case::flip, -100, "its file \"means\" fails its checksum"},
      {"means", Case::remove, 0, "its file \"means\" is missing"},
      {"variances", Case::cut, 0, "its file \"variances\" is empty"},
      {"variances", Case::cut, 30, "its file \"variances\" ends inside its header"},
      {"transition_matrices", Case::cut, -1, "its file \"transition_matrices\" is cut short"},
      {"transition_matrices", Case::cut, 60, "its file \"transition_matrices\" is cut short"},
      {"transition_matrices", Case::flip, -8, "its file \"transition_matrices\" fails its checksum"},
      {"sendump", Case::cut, -1, "its file \"sendump\" is cut short"},
      {"sendump", Case::cut, 60, "its file \"sendump\" is cut short"},
      {"sendump", Case::remove, 0, "its file \"mixture_weights\" is missing"},
      {"feat.params", Case::cut, 0, "its file \"feat.params\" is empty"},
      {"feat.params", Case::cut, 115, "its file \"feat.params\" is cut short"},
      {"noisedict", Case::cut, 28, "its file \"noisedict\" is cut short"},
      {"cmudict-en-us.dict", Case::cut, 0, "its file \"cmudict-en-us.dict\" is empty"},
      {"cmudict-en-us.dict", Case::cut, -1, "its file \"cmudict-en-us.dict\" is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.at));
    const fs::path path = file(c.name);
    std::string bytes = contents(fs::read_symlink(path));
    fs::remove(path);
    if (c.damage == Case::cut) {
      bytes.resize(static_cast<size_t>(c.at >= 0 ? c.at : static_cast<long long>(bytes.size()) + c.at));
    } else if (c.damage == Case::flip) {
      bytes[bytes.size() + static_cast<size_t>(c.at)] ^= 0x40;
    }
    if (c.damage != Case::remove) std::ofstream(path, std::ios::binary) << bytes;
    const Status checked = check_model_files(files_);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), c.error);
    // Back to the installed file for the next case.
    fs::remove(path);
    fs::create_symlink(c.name == "cmudict-en-us.dict" ? INSTALLED / c.name : INSTALLED / "en-us" / c.name, path);
  }
}

}  // namespace
}  // namespace pellora::platform::speech
