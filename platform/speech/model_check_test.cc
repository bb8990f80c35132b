#include "platform/speech/model_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace pellora::platform::speech {
namespace {

namespace fs = std::filesystem;

const fs::path INSTALLED = "/usr/share/pocketsphinx/model/en-us";
// A small language model in the same form as the installed one (91 unigrams, 212 bigrams, 177
// trigrams), damaged in place of the installed one's 26 MiB.
const fs::path SMALL_LANGUAGE_MODEL = fs::path(PELLORA_SPEECH_TEST_DATA) / "turtle.lm.bin";

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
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
    for (const char* name : {"cmudict-en-us.dict", "en-us.lm.bin"}) fs::create_symlink(INSTALLED / name, root_ / name);
    files_ = ModelFiles{(root_ / "en-us").string(), (root_ / "en-us.lm.bin").string(),
                        (root_ / "cmudict-en-us.dict").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  static bool beside_acoustic_model(const std::string& name) {
    return name == "cmudict-en-us.dict" || name == "en-us.lm.bin";
  }
  fs::path file(const std::string& name) const {
    return beside_acoustic_model(name) ? root_ / name : root_ / "en-us" / name;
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
  // (counted from the end when negative), noise replaces every byte from `at` on.
  struct Case {
    std::string name;
    // set: the float at `at` becomes `value`; phone_model: the phone model in the word model's
    // place; unigrams: every unigram of the installed word model gets the probability `value`.
    enum { cut, flip, noise, remove, loop, write, set, phone_model, unigrams } damage;
    long long at;  // bytes kept (negative: counted from the end) or the byte flipped
    std::string error;
    std::string text = "";  // what `write` writes
    float value = 0;
  };
  // Log probabilities in pocketsphinx's units (log base 1.0001).
  constexpr float LOG10_UNITS = 23'027.0f;
  const float uniform = -std::log10(72'547.0f) * LOG10_UNITS;  // the installed model's unigrams, all alike
  // The small language model's sections: header and counts, the 1, the quantisation tables, the
  // unigrams, the bigrams.
  constexpr long long TABLES = 36, UNIGRAMS = TABLES + 3 * 65'536 * 4, BIGRAMS = UNIGRAMS + 92 * 12;
  const Case cases[] = {
      {"mdef", Case::cut, 0, "its file \"mdef\" is empty"},
      {"mdef", Case::cut, 60, "its file \"mdef\" is cut short"},
      {"mdef", Case::cut, -1'479'588, "its file \"mdef\" is cut short"},
      {"mdef", Case::cut, -1, "its file \"mdef\" is cut short"},
      {"mdef", Case::loop, 0, "its file \"mdef\" cannot be read"},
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
      // pocketsphinx would pass over the misspelt name and take its own default for the filters.
      {"feat.params", Case::write, 0, "its file \"feat.params\" names an option no model has, \"-nfilx\"",
       "-lowerf 130\n-upperf 6800\n-nfilx 25\n-svspec 0-12/13-25/26-38\n"},
      {"noisedict", Case::cut, 28, "its file \"noisedict\" is cut short"},
      {"cmudict-en-us.dict", Case::cut, 0, "its file \"cmudict-en-us.dict\" is empty"},
      {"cmudict-en-us.dict", Case::cut, -1, "its file \"cmudict-en-us.dict\" is cut short"},
      {"cmudict-en-us.dict", Case::write, 0,
       "its file \"cmudict-en-us.dict\" has a word with a phone the model does not have, on line 3",
       "hello HH AH L OW\n\nworld W ER L QQ D\n"},
      {"en-us.lm.bin", Case::cut, 10, "its file \"en-us.lm.bin\" is cut short"},
      {"en-us.lm.bin", Case::cut, -7'900, "its file \"en-us.lm.bin\" is cut short"},  // to 99 %
      {"en-us.lm.bin", Case::cut, -1, "its file \"en-us.lm.bin\" is cut short"},
      {"en-us.lm.bin", Case::write, 0, "its file \"en-us.lm.bin\" is not a binary language model", "\\data\\\n"},
      {"en-us.lm.bin", Case::flip, 19, "its file \"en-us.lm.bin\" has counts no language model has"},
      {"en-us.lm.bin", Case::noise, 32, "its file \"en-us.lm.bin\" has a header no language model has"},
      {"en-us.lm.bin", Case::noise, TABLES, "its file \"en-us.lm.bin\" has a log probability above 0"},
      // The high byte of the second unigram's successors, then a bit of the first bigram's.
      {"en-us.lm.bin", Case::flip, UNIGRAMS + 12 + 11, "its file \"en-us.lm.bin\" has a trie out of range"},
      {"en-us.lm.bin", Case::flip, BIGRAMS + 5, "its file \"en-us.lm.bin\" has a trie out of range"},
      {"en-us.lm.bin", Case::flip, -1, "its file \"en-us.lm.bin\" has a word list that does not match its counts"},
      // Scores no trained model holds: a bigram more likely than certain, a trigram less likely than
      // the arithmetic's zero, back-off weights far past any ratio of probabilities.
      {"en-us.lm.bin", Case::set, TABLES + 4 * 7, "its file \"en-us.lm.bin\" has a log probability above 0", "", 1e30f},
      {"en-us.lm.bin", Case::set, TABLES + 2 * 65'536 * 4, "its file \"en-us.lm.bin\" has scores out of range", "",
       -1e30f},
      {"en-us.lm.bin", Case::set, TABLES + 65'536 * 4 + 8, "its file \"en-us.lm.bin\" has a back-off weight out of range",
       "", 1e30f},
      {"en-us.lm.bin", Case::set, UNIGRAMS + 12 * 5, "its file \"en-us.lm.bin\" has a log probability above 0", "",
       0.5f},
      {"en-us.lm.bin", Case::set, UNIGRAMS + 12 * 5 + 4, "its file \"en-us.lm.bin\" has a back-off weight out of range",
       "", -1e30f},
      {"en-us.lm.bin", Case::unigrams, 0, "its file \"en-us.lm.bin\" has unigram probabilities that sum to more than 1"},
      {"en-us.lm.bin", Case::unigrams, 0, "its file \"en-us.lm.bin\" has a flat unigram table", "", uniform},
      // Every recording would sound like silence: the phone model's words are no dictionary's.
      {"en-us.lm.bin", Case::phone_model, 0,
       "its file \"en-us.lm.bin\" is not a model of the dictionary's words: 40 of its 40 words are not in "
       "\"cmudict-en-us.dict\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.at));
    const fs::path path = file(c.name);
    std::string bytes = c.damage == Case::phone_model ? contents(INSTALLED / "en-us-phone.lm.bin")
                        : c.damage == Case::unigrams    ? contents(INSTALLED / "en-us.lm.bin")
                        : c.name == "en-us.lm.bin"      ? contents(SMALL_LANGUAGE_MODEL)
                                                        : contents(fs::read_symlink(path));
    fs::remove(path);
    const size_t at = static_cast<size_t>(c.at >= 0 ? c.at : static_cast<long long>(bytes.size()) + c.at);
    if (c.damage == Case::cut) {
      bytes.resize(at);
    } else if (c.damage == Case::flip) {
      bytes[at] ^= 0x40;
    } else if (c.damage == Case::noise) {
      std::mt19937 random(static_cast<unsigned>(at));
      for (size_t i = at; i < bytes.size(); ++i) bytes[i] = static_cast<char>(random());
    } else if (c.damage == Case::write) {
      bytes = c.text;
    } else if (c.damage == Case::set) {
      std::memcpy(bytes.data() + at, &c.value, 4);
    } else if (c.damage == Case::unigrams) {
      for (size_t i = 0; i < 72'547; ++i) std::memcpy(bytes.data() + UNIGRAMS + 12 * i, &c.value, 4);
    }
    if (c.damage == Case::loop) {
      fs::create_symlink(path.filename(), path);
    } else if (c.damage != Case::remove) {
      std::ofstream(path, std::ios::binary) << bytes;
    }
    const Status checked = check_model_files(files_);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), c.error);
    // Back to the installed file for the next case.
    fs::remove(path);
    fs::create_symlink(beside_acoustic_model(c.name) ? INSTALLED / c.name : INSTALLED / "en-us" / c.name, path);
  }
}

}  // namespace
}  // namespace pellora::platform::speech
