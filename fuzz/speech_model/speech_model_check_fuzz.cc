// Asserts: a model with one file changed passes or is refused naming a model file; unchanged, it passes.
//
// In full: a model set with one file changed by the input either passes the check or is refused with a sentence
// naming one of the model's files, never a crash, an overread or an unbounded allocation; the same model with
// nothing changed passes.
//
// The model is a small installed one (Debian's pocketsphinx test data: a digits model with its dictionary and
// language model), copied once into a folder of the harness's own. Input: byte 0 picks the file (mdef, means,
// variances, transition_matrices, sendump, mixture_weights (in place of sendump), feat.params and noisedict
// (both absent unless picked), the dictionary, the language model); byte 1 how it changes: bit 0 set, the rest
// of the input replaces it; bit 0 clear, the rest is patches (u32 offset, u8 length, that many bytes) on the
// file, bit 1 set cutting it first to the length in the next four bytes; bit 2 set removes the file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speech/model_check.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_files.h"

namespace {

using pellora::platform::speech::ModelFiles;
namespace fs = std::filesystem;


const fs::path INSTALLED = fs::path(PELLORA_SPEECH_TEST_DATA) / "tidigits";

struct ModelFile {
  std::string_view name;  // as the check names it
  fs::path path;          // where the harness keeps it
  std::vector<uint8_t> bytes;
  bool present = true;    // in the folder when nothing is changed
};

std::vector<uint8_t> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  check(!bytes.empty());
  return bytes;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0);
  check(bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void restore(const ModelFile& file) {
  std::error_code ignored;
  if (file.present) {
    write_file(file.path, file.bytes);
  } else {
    fs::remove(file.path, ignored);
  }
}

uint32_t u32_at(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The same weights as floats, evenly spread: senones (from mdef's counts) by streams by densities (from the
// means' header). Used only when picked, in place of the quantised ones.
std::vector<uint8_t> mixture_weights(const std::vector<uint8_t>& mdef, const std::vector<uint8_t>& means) {
  const uint32_t description = u32_at(mdef.data() + 8);
  const uint32_t senones = u32_at(mdef.data() + 12 + description + 4 * 4);
  const std::string_view text(reinterpret_cast<const char*>(means.data()), means.size());
  const size_t values = text.find("endhdr\n") + 7 + 4;  // past the header and the byte-order mark
  const uint32_t streams = u32_at(means.data() + values + 4);
  const uint32_t densities = u32_at(means.data() + values + 8);
  const std::string header = "s3\nversion 1.0\nmixw " + std::to_string(senones) + " " + std::to_string(streams) + " " +
                             std::to_string(densities) + "\nchksum0 yes\nendhdr\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  append_u32(out, 0x11223344);
  std::vector<uint32_t> words = {senones, streams, densities, senones * streams * densities};
  const float weight = 1.0f / static_cast<float>(densities);
  uint32_t bits = 0;
  std::memcpy(&bits, &weight, sizeof bits);
  words.resize(4 + size_t{senones} * streams * densities, bits);
  uint32_t sum = 0;
  for (uint32_t w : words) {
    append_u32(out, w);
    sum = ((sum << 20) | (sum >> 12)) + w;
  }
  append_u32(out, sum);
  return out;
}

// The installed model's quantised weights come in the other byte order, which the check refuses (pocketsphinx
// would misread them): the same file with its 32-bit words (the header strings' lengths, then the row and
// column counts unless the weights are clustered) in this machine's order.
std::vector<uint8_t> sendump_in_this_order(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> out;
  size_t at = 0;
  bool clustered = false;
  auto swap_word = [&] {
    check(at + 4 <= file.size());
    const uint32_t word = __builtin_bswap32(u32_at(file.data() + at));
    append_u32(out, word);
    at += 4;
    return word;
  };
  for (int string = 0;; ++string) {
    const uint32_t length = swap_word();
    if (length == 0 && string >= 2) break;
    check(length > 0 && at + length <= file.size());
    const std::string_view text(reinterpret_cast<const char*>(file.data() + at), length);
    clustered = clustered || (text.starts_with("cluster_count ") && !text.starts_with("cluster_count 0"));
    out.insert(out.end(), file.data() + at, file.data() + at + length);
    at += length;
  }
  if (!clustered) {
    swap_word();
    swap_word();
  }
  out.insert(out.end(), file.data() + at, file.data() + file.size());
  return out;
}

struct Model {
  fs::path root;
  ModelFiles files;
  std::vector<ModelFile> parts;
};

Model make_model() {
  Model model;
  model.root = make_scratch_folder("speech-model-fuzz");
  const fs::path acoustic = model.root / "hmm";
  fs::create_directories(acoustic);
  model.files = ModelFiles{acoustic.string(), (model.root / "digits.lm.bin").string(),
                           (model.root / "digits.dic").string()};
  const fs::path hmm = INSTALLED / "hmm";
  const std::vector<uint8_t> mdef = contents(hmm / "mdef");
  const std::vector<uint8_t> means = contents(hmm / "means");
  model.parts = {
      {"mdef", acoustic / "mdef", mdef},
      {"means", acoustic / "means", means},
      {"variances", acoustic / "variances", contents(hmm / "variances")},
      {"transition_matrices", acoustic / "transition_matrices", contents(hmm / "transition_matrices")},
      {"sendump", acoustic / "sendump", sendump_in_this_order(contents(hmm / "sendump"))},
      // Absent unless picked: pocketsphinx takes the quantised weights when both are there.
      {"mixture_weights", acoustic / "mixture_weights", mixture_weights(mdef, means), false},
      // Absent unless picked: the check takes the installed one's four streams (feature "s2_4x") for a
      // layout it does not state, and refuses it.
      {"feat.params", acoustic / "feat.params", contents(hmm / "feat.params"), false},
      {"noisedict", acoustic / "noisedict", {}, false},
      {"digits.dic", model.root / "digits.dic", contents(INSTALLED / "lm" / "tidigits.dic")},
      {"digits.lm.bin", model.root / "digits.lm.bin", contents(INSTALLED / "lm" / "tidigits.lm.bin")},
  };
  for (const ModelFile& file : model.parts) restore(file);
  const pellora::Status installed = pellora::platform::speech::check_model_files(model.files);
  if (!installed.ok()) {
    std::fprintf(stderr, "the installed model under %s fails its check: %s\n", INSTALLED.c_str(),
                 installed.error().c_str());
    std::abort();
  }
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Model model = make_model();
  if (size < 2) return 0;
  const ModelFile& file = model.parts[data[0] % model.parts.size()];
  const uint8_t how = data[1];
  const uint8_t* rest = data + 2;
  size_t left = size - 2;

  bool unchanged = false;
  std::error_code ignored;
  const ModelFile& sendump = model.parts[4];
  if (file.name == "mixture_weights") fs::remove(sendump.path, ignored);
  if (how & 4) {
    fs::remove(file.path, ignored);
  } else if (how & 1) {
    write_file(file.path, std::vector<uint8_t>(rest, rest + left));
  } else {
    std::vector<uint8_t> bytes = file.bytes;
    if ((how & 2) && left >= 4) {
      bytes.resize(std::min<size_t>(bytes.size(), u32_at(rest) % (bytes.size() + 1)));
      rest += 4;
      left -= 4;
    }
    unchanged = bytes.size() == file.bytes.size() && left < 5 && file.present;
    while (left >= 5) {
      const size_t offset = bytes.empty() ? 0 : u32_at(rest) % bytes.size();
      const size_t available = std::min<size_t>(rest[4], left - 5);
      const size_t length = std::min(available, bytes.size() - offset);
      if (length > 0) std::memcpy(bytes.data() + offset, rest + 5, length);
      rest += 5 + available;
      left -= 5 + available;
    }
    write_file(file.path, bytes);
  }

  const pellora::Status checked = pellora::platform::speech::check_model_files(model.files);
  if (unchanged) check(checked.ok());
  if (!checked.ok()) {
    const std::string& why = checked.error();
    bool names_a_file = false;
    for (const ModelFile& part : model.parts) {
      names_a_file = names_a_file || why.starts_with("its file \"" + std::string(part.name) + "\" ");
    }
    check(names_a_file);
  }
  restore(file);
  if (file.name == "mixture_weights") restore(sendump);
  return 0;
}
