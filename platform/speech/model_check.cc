// The formats are pocketsphinx's own (its binary model definition, the "s3" files of the trainer,
// the sendump of quantised mixture weights, and plain-text parameters and dictionaries); each check
// stops at the first fault, so nothing is read past a count that was not proven to fit.
#include "platform/speech/model_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <endian.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_cursor.h"

namespace pellora::platform::speech {

namespace {

// Far beyond any acoustic model file or dictionary pocketsphinx ships; a larger file is not one.
constexpr uint64_t MAX_MODEL_FILE_BYTES = 256ull << 20;
// pocketsphinx's own limits: header arguments of an s3 file, the line buffer it reads them into,
// the strings of a sendump header, and the ids of its 16-bit phone and senone types.
constexpr size_t MAX_S3_HEADER_ARGUMENTS = 32;
constexpr size_t MAX_S3_HEADER_LINE = 16'383;
constexpr uint32_t MAX_SENDUMP_STRING = 999;
constexpr uint32_t MAX_PHONE_OR_SENONE_IDS = 32'767;
// Beyond this many feature streams or vector elements a file is not an acoustic model.
constexpr uint32_t MAX_STREAMS = 64;
constexpr uint32_t MAX_VECTOR_LENGTH = 1'024;

constexpr uint32_t S3_BYTE_ORDER_MARK = 0x11223344;
constexpr uint32_t BINARY_MDEF_MARK = 0x46444d42;  // "BMDF" read as a little-endian word
constexpr uint32_t BINARY_MDEF_NEWEST_VERSION = 1;
constexpr uint32_t WORD_POSITIONS = 4;

// A file's bytes, not zeroed before they are read: the language model alone is 26 MiB.
struct Bytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

Error file_error(std::string_view name, std::string_view what) {
  return make_error("its file \"" + std::string(name) + "\" " + std::string(what));
}

uint32_t swapped(uint32_t v) { return __builtin_bswap32(v); }

// The product of counts, or TOO_MANY once it passes what a 32-bit count in the file can say.
constexpr uint64_t TOO_MANY = std::numeric_limits<uint64_t>::max();
uint64_t product(std::initializer_list<uint64_t> factors) {
  constexpr uint64_t LIMIT = std::numeric_limits<uint32_t>::max();
  uint64_t out = 1;
  for (uint64_t factor : factors) {
    if (factor != 0 && out > LIMIT / factor) return TOO_MANY;
    out *= factor;
  }
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<Bytes> read_model_file(const std::string& path, std::string_view name) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file_error(name, errno == ENOENT ? "is missing" : "cannot be read");
  Bytes bytes;
  struct stat info {};
  std::optional<Error> failure;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    failure = file_error(name, "is not a file");
  } else if (static_cast<uint64_t>(info.st_size) > MAX_MODEL_FILE_BYTES) {
    failure = file_error(name, "is too large");
  } else {
    bytes.size = static_cast<size_t>(info.st_size);
    bytes.data = std::make_unique_for_overwrite<uint8_t[]>(bytes.size);
    size_t done = 0;
    while (done < bytes.size) {
      const ssize_t n = read(fd, bytes.data.get() + done, bytes.size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != bytes.size) failure = file_error(name, "cannot be read");
  }
  close(fd);
  if (failure) return std::move(*failure);
  if (bytes.size == 0) return file_error(name, "is empty");
  return bytes;
}

// ---- s3 files: a text header ("s3", "name value" lines, "endhdr"), a byte-order mark, then 32-bit
// values and, when the header names "chksum0", the checksum of those values.

struct S3Values {
  std::vector<uint32_t> values;
  bool checksummed = false;
  uint32_t checksum = 0;
};

Result<S3Values> read_s3_values(std::span<const uint8_t> bytes, std::string_view name) {
  size_t at = 0;
  size_t arguments = 0;
  bool checksummed = false;
  for (size_t line_number = 0;; ++line_number) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(bytes.data() + at, '\n', bytes.size() - at));
    if (end == nullptr) return file_error(name, "ends inside its header");
    const std::string_view line(reinterpret_cast<const char*>(bytes.data() + at), end - (bytes.data() + at));
    at = static_cast<size_t>(end - bytes.data()) + 1;
    if (line.size() > MAX_S3_HEADER_LINE) return file_error(name, "has a header line too long");
    if (line_number == 0) {
      if (line != "s3") return file_error(name, "has no s3 header");
      continue;
    }
    const size_t first = line.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) return file_error(name, "has a blank header line");
    const size_t first_end = std::min(line.size(), line.find_first_of(" \t\r\f\v", first));
    const std::string_view word = line.substr(first, first_end - first);
    if (word == "endhdr") break;
    if (word[0] == '#') continue;
    if (line.find_first_not_of(" \t\r\f\v", first_end) == std::string_view::npos) {
      return file_error(name, "has a header argument without a value");
    }
    if (++arguments > MAX_S3_HEADER_ARGUMENTS) return file_error(name, "has too many header arguments");
    if (word == "chksum0") checksummed = true;
  }
  ByteCursor cursor(bytes.subspan(at));
  const std::optional<uint32_t> mark = cursor.read_u32_le();
  if (!mark) return file_error(name, "ends before its byte-order mark");
  if (*mark == swapped(S3_BYTE_ORDER_MARK)) return file_error(name, "is in the other byte order");
  if (*mark != S3_BYTE_ORDER_MARK) return file_error(name, "has no byte-order mark");
  if (cursor.remaining() % 4 != 0) return file_error(name, "is cut short");
  S3Values out;
  out.checksummed = checksummed;
  out.values.reserve(cursor.remaining() / 4);
  while (!cursor.at_end()) out.values.push_back(*cursor.read_u32_le());
  if (checksummed) {
    if (out.values.empty()) return file_error(name, "is cut short");
    out.checksum = out.values.back();
    out.values.pop_back();
  }
  return out;
}

// After the counts were found to fit: pocketsphinx ends the process on a checksum that differs.
Status check_s3_checksum(const S3Values& file, std::string_view name) {
  if (!file.checksummed) return Status::success();
  uint32_t sum = 0;
  for (uint32_t v : file.values) sum = ((sum << 20) | (sum >> 12)) + v;
  if (sum != file.checksum) return file_error(name, "fails its checksum");
  return Status::success();
}

// The values hold `header` counts followed by `data` values: exactly that many.
Status check_s3_length(const S3Values& file, uint64_t header, uint64_t data, std::string_view name) {
  const uint64_t wanted = header + data;
  if (file.values.size() < wanted) return file_error(name, "is cut short");
  if (file.values.size() > wanted) return file_error(name, "holds more than its header says");
  return check_s3_checksum(file, name);
}

// A count that must be at least 1 and at most `limit`.
std::optional<uint32_t> positive(uint32_t v, uint32_t limit = std::numeric_limits<int32_t>::max()) {
  if (v == 0 || v > limit) return std::nullopt;
  return v;
}

// ---- The binary model definition (mdef): "BMDF", version, a described header, ten counts, the
// base phone names, the context tree, the phones, and the senone sequences.

struct ModelDefinition {
  uint32_t emitting_states = 0;  // 0: phones differ in their number of states
  uint32_t senones = 0;
  uint32_t matrices = 0;
  std::vector<std::string> base_phones;  // sorted
};

Result<ModelDefinition> check_model_definition(std::span<const uint8_t> bytes) {
  constexpr std::string_view NAME = "mdef";
  ByteCursor cursor(bytes);
  const std::optional<uint32_t> mark = cursor.read_u32_le();
  if (!mark) return file_error(NAME, "is cut short");
  if (*mark == swapped(BINARY_MDEF_MARK)) return file_error(NAME, "is in the other byte order");
  if (*mark != BINARY_MDEF_MARK) return file_error(NAME, "is not a binary model definition");
  const std::optional<uint32_t> version = cursor.read_u32_le();
  const std::optional<uint32_t> description = cursor.read_u32_le();
  if (!version || !description) return file_error(NAME, "is cut short");
  if (*version > BINARY_MDEF_NEWEST_VERSION) return file_error(NAME, "is of a newer format");
  if (*description > std::numeric_limits<int32_t>::max() || !cursor.skip(*description)) {
    return file_error(NAME, "is cut short");
  }
  uint32_t counts[10];
  for (uint32_t& count : counts) {
    const std::optional<uint32_t> v = cursor.read_u32_le();
    if (!v) return file_error(NAME, "is cut short");
    count = *v;
  }
  const auto [base_phones, phones, emitting_states, base_senones, senones, matrices, sequences, contexts, tree_nodes,
              silence] = counts;
  (void)contexts;
  (void)silence;
  if (!positive(base_phones, MAX_PHONE_OR_SENONE_IDS) || phones < base_phones || phones > std::numeric_limits<int32_t>::max() ||
      emitting_states > 64 || base_senones > senones || !positive(senones, MAX_PHONE_OR_SENONE_IDS) ||
      !positive(matrices) || !positive(sequences) || tree_nodes > std::numeric_limits<int32_t>::max()) {
    return file_error(NAME, "has counts no model definition has");
  }
  const size_t strings_start = cursor.position();
  std::vector<std::string> names;
  for (uint32_t i = 0; i < base_phones; ++i) {
    const std::span<const uint8_t> rest = cursor.rest();
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    if (nul == nullptr) return file_error(NAME, "is cut short");
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - rest.data());
    names.emplace_back(reinterpret_cast<const char*>(rest.data()), length);
    cursor.skip(length + 1);
  }
  std::sort(names.begin(), names.end());
  if (!std::binary_search(names.begin(), names.end(), "SIL")) return file_error(NAME, "has no silence phone");
  const size_t padding = (4 - (cursor.position() - strings_start) % 4) % 4;
  if (!cursor.skip(padding) || uint64_t{tree_nodes} * 8 > cursor.remaining()) return file_error(NAME, "is cut short");
  // The context tree, walked to find a phone in context: each node a context (a word position on the
  // first level, a base phone below), then either its children's place or the phone it names (-1:
  // none). pocketsphinx walks it without a bound while it builds its search.
  for (uint32_t i = 0; i < tree_nodes; ++i) {
    const uint16_t context = *cursor.read_u16_le();
    const auto children = static_cast<int16_t>(*cursor.read_u16_le());
    const auto target = static_cast<int32_t>(*cursor.read_u32_le());
    const bool fits = context < std::max(base_phones, WORD_POSITIONS) &&
                      (children == 0 ? target >= -1 && target < static_cast<int64_t>(phones)
                                     : children > 0 && target >= 0 &&
                                           int64_t{target} + children <= static_cast<int64_t>(tree_nodes));
    if (!fits) return file_error(NAME, "has a context tree out of range");
  }
  // Each phone: its senone sequence, its transition matrix, and for a phone in context the base
  // phone, its neighbours and the word position. pocketsphinx follows them while it loads.
  if (static_cast<uint64_t>(phones) * 12 > cursor.remaining()) return file_error(NAME, "is cut short");
  for (uint32_t i = 0; i < phones; ++i) {
    const uint32_t sequence = *cursor.read_u32_le();
    const uint32_t matrix = *cursor.read_u32_le();
    const uint8_t info[4] = {*cursor.read_u8(), *cursor.read_u8(), *cursor.read_u8(), *cursor.read_u8()};
    if (sequence >= sequences || matrix >= matrices) return file_error(NAME, "has a phone out of range");
    if (i >= base_phones && (info[0] >= WORD_POSITIONS || info[1] >= base_phones || info[2] >= base_phones ||
                             info[3] >= base_phones)) {
      return file_error(NAME, "has a phone out of range");
    }
  }
  const std::optional<uint32_t> sequence_values = cursor.read_u32_le();
  if (!sequence_values) return file_error(NAME, "is cut short");
  if (emitting_states != 0 && *sequence_values != product({sequences, emitting_states})) {
    return file_error(NAME, "has counts no model definition has");
  }
  if (static_cast<uint64_t>(*sequence_values) * 2 > cursor.remaining()) return file_error(NAME, "is cut short");
  for (uint32_t i = 0; i < *sequence_values; ++i) {
    if (*cursor.read_u16_le() >= senones) return file_error(NAME, "has a senone out of range");
  }
  if (emitting_states == 0) {
    // Each sequence's length, which together must cover the values.
    if (cursor.remaining() < sequences) return file_error(NAME, "is cut short");
    uint64_t covered = 0;
    for (uint32_t i = 0; i < sequences; ++i) covered += *cursor.read_u8();
    if (covered != *sequence_values) return file_error(NAME, "has counts no model definition has");
  }
  if (!cursor.at_end()) return file_error(NAME, "holds more than its header says");
  return ModelDefinition{emitting_states, senones, matrices, std::move(names)};
}

// ---- Gaussian densities (means, variances): codebooks, streams, densities per codebook, each
// stream's vector length, then every vector.

struct Densities {
  uint32_t codebooks = 0;
  uint32_t densities = 0;
  std::vector<uint32_t> vector_lengths;  // one per stream

  bool operator==(const Densities&) const = default;
};

Result<Densities> check_densities(std::span<const uint8_t> bytes, std::string_view name) {
  Result<S3Values> file = read_s3_values(bytes, name);
  if (!file.ok()) return std::move(file).take_error();
  const std::vector<uint32_t>& v = file->values;
  if (v.size() < 3) return file_error(name, "is cut short");
  const std::optional<uint32_t> codebooks = positive(v[0]);
  const std::optional<uint32_t> streams = positive(v[1], MAX_STREAMS);
  const std::optional<uint32_t> densities = positive(v[2]);
  if (!codebooks || !streams || !densities) return file_error(name, "has counts no model has");
  const size_t header = 3 + *streams + 1;
  if (v.size() < header) return file_error(name, "is cut short");
  Densities out{*codebooks, *densities, {}};
  uint64_t vector_length = 0;
  for (uint32_t i = 0; i < *streams; ++i) {
    const std::optional<uint32_t> length = positive(v[3 + i], MAX_VECTOR_LENGTH);
    if (!length) return file_error(name, "has counts no model has");
    out.vector_lengths.push_back(*length);
    vector_length += *length;
  }
  const uint64_t all = product({*codebooks, *densities, vector_length});
  if (v[header - 1] != all) return file_error(name, "has counts no model has");
  PELLORA_RETURN_IF_ERROR(check_s3_length(*file, header, all, name));
  return out;
}

// ---- Transition matrices: count, rows (the emitting states), columns (one more), then each
// matrix. pocketsphinx ends the process on a matrix that is not left to right with skips of at
// most one state.

Status check_transition_matrices(std::span<const uint8_t> bytes, const ModelDefinition& definition) {
  constexpr std::string_view NAME = "transition_matrices";
  Result<S3Values> file = read_s3_values(bytes, NAME);
  if (!file.ok()) return std::move(file).take_error();
  const std::vector<uint32_t>& v = file->values;
  if (v.size() < 4) return file_error(NAME, "is cut short");
  const uint32_t matrices = v[0], rows = v[1], columns = v[2];
  const uint64_t all = product({matrices, rows, columns});
  if (!positive(matrices, MAX_PHONE_OR_SENONE_IDS) || !positive(rows, 64) || columns != rows + 1 || v[3] != all) {
    return file_error(NAME, "has counts no model has");
  }
  PELLORA_RETURN_IF_ERROR(check_s3_length(*file, 4, all, NAME));
  if (matrices != definition.matrices || (definition.emitting_states != 0 && rows != definition.emitting_states)) {
    return file_error(NAME, "does not match \"mdef\"");
  }
  for (uint32_t m = 0; m < matrices; ++m) {
    for (uint32_t from = 0; from < rows; ++from) {
      for (uint32_t to = 0; to < columns; ++to) {
        const uint32_t bits = v[4 + (static_cast<size_t>(m) * rows + from) * columns + to];
        float p = 0;
        std::memcpy(&p, &bits, sizeof p);
        const bool allowed = to >= from && to - from <= 2;
        if (!(p >= 0) || (!allowed && p != 0)) return file_error(NAME, "holds a matrix no model has");
      }
    }
  }
  return Status::success();
}

// ---- Mixture weights: as floats (mixture_weights) or quantised (sendump), one of them.

Status check_mixture_weights(std::span<const uint8_t> bytes, const Densities& densities,
                             const ModelDefinition& definition) {
  constexpr std::string_view NAME = "mixture_weights";
  Result<S3Values> file = read_s3_values(bytes, NAME);
  if (!file.ok()) return std::move(file).take_error();
  const std::vector<uint32_t>& v = file->values;
  if (v.size() < 4) return file_error(NAME, "is cut short");
  const uint64_t all = product({v[0], v[1], v[2]});
  if (!positive(v[0]) || !positive(v[1]) || !positive(v[2]) || v[3] != all) {
    return file_error(NAME, "has counts no model has");
  }
  PELLORA_RETURN_IF_ERROR(check_s3_length(*file, 4, all, NAME));
  if (v[0] != definition.senones || v[1] != densities.vector_lengths.size() || v[2] != densities.densities) {
    return file_error(NAME, "does not match \"mdef\" and \"means\"");
  }
  return Status::success();
}

// A title, a header and "name value" strings up to an empty one, each after its 32-bit length;
// then, without a cluster count, rows and columns; then for each stream, rows of one byte (or half
// a byte) per senone.
Status check_sendump(std::span<const uint8_t> bytes, const Densities& densities, const ModelDefinition& definition) {
  constexpr std::string_view NAME = "sendump";
  ByteCursor cursor(bytes);
  uint32_t streams = static_cast<uint32_t>(densities.vector_lengths.size());
  uint32_t rows = densities.densities, columns = definition.senones, clusters = 0, bits = 8;
  for (int string = 0;; ++string) {
    const std::optional<uint32_t> length = cursor.read_u32_le();
    if (!length) return file_error(NAME, "is cut short");
    if (*length == 0 && string >= 2) break;
    if (*length == 0 || *length > MAX_SENDUMP_STRING) {
      if (string == 0 && swapped(*length) >= 1 && swapped(*length) <= MAX_SENDUMP_STRING) {
        return file_error(NAME, "is in the other byte order");
      }
      return file_error(NAME, "has a header no sendump has");
    }
    const std::optional<std::span<const uint8_t>> text = cursor.read_bytes(*length);
    if (!text) return file_error(NAME, "is cut short");
    if (string < 2 && text->back() != 0) return file_error(NAME, "has a header no sendump has");
    const std::string_view line(reinterpret_cast<const char*>(text->data()), text->size());
    auto number_after = [&](std::string_view key, uint32_t& out) {
      if (line.substr(0, key.size()) != key) return;
      uint64_t value = 0;
      for (size_t i = key.size(); i < line.size() && line[i] >= '0' && line[i] <= '9' && value <= 1'000'000'000; ++i) {
        value = value * 10 + static_cast<uint64_t>(line[i] - '0');
      }
      out = static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<int32_t>::max()));
    };
    if (string >= 2) {
      number_after("feature_count ", streams);
      number_after("mixture_count ", rows);
      number_after("model_count ", columns);
      number_after("cluster_count ", clusters);
      number_after("cluster_bits ", bits);
    }
  }
  if (streams != densities.vector_lengths.size() || rows != densities.densities || columns != definition.senones) {
    return file_error(NAME, "does not match \"mdef\" and \"means\"");
  }
  if ((clusters != 0 && clusters != 15 && clusters != 16) || (bits != 4 && bits != 8)) {
    return file_error(NAME, "has a header no sendump has");
  }
  if (clusters == 0) {
    const std::optional<uint32_t> stored_rows = cursor.read_u32_le();
    const std::optional<uint32_t> stored_columns = cursor.read_u32_le();
    if (!stored_rows || !stored_columns) return file_error(NAME, "is cut short");
    // pocketsphinx reads that many rows and columns into room for the model's.
    if (*stored_rows != rows || *stored_columns != columns) return file_error(NAME, "does not match \"mdef\" and \"means\"");
  } else if (!cursor.skip(16)) {  // the cluster codebook (15 entries are read as 16)
    return file_error(NAME, "is cut short");
  }
  const uint64_t row_bytes = bits == 4 ? (uint64_t{columns} + 1) / 2 : columns;
  const uint64_t weights = uint64_t{streams} * rows * row_bytes;
  if (weights > cursor.remaining()) return file_error(NAME, "is cut short");
  if (weights < cursor.remaining()) return file_error(NAME, "holds more than its header says");
  return Status::success();
}

// ---- Text files. A file cut short almost always ends inside a line, so each must end with a
// line feed.

Result<std::string_view> check_text(std::span<const uint8_t> bytes, std::string_view name) {
  if (bytes.back() != '\n') return file_error(name, "is cut short");
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return file_error(name, "is not text");
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The words of `line` into `words`, which is cleared first (and keeps its room from line to line).
void words_of(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
    const size_t end = std::min(line.size(), line.find_first_of(" \t\r", at));
    words.push_back(line.substr(at, end - at));
    at = end;
  }
}

// Each line a word and its phones, each a base phone of the model: pocketsphinx leaves a word with
// any other phone out of its vocabulary without a word to its user.
Status check_dictionary(std::span<const uint8_t> bytes, std::string_view name, const ModelDefinition& definition) {
  Result<std::string_view> text = check_text(bytes, name);
  if (!text.ok()) return std::move(text).take_error();
  size_t words = 0;
  size_t line_number = 0;
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < text->size();) {
    const size_t end = text->find('\n', at);
    const std::string_view line = text->substr(at, end - at);
    at = end + 1;
    ++line_number;
    words_of(line, fields);
    if (fields.empty() || fields[0][0] == '#') continue;
    if (fields.size() < 2) return file_error(name, "has a word without its phones");
    for (size_t i = 1; i < fields.size(); ++i) {
      if (!std::binary_search(definition.base_phones.begin(), definition.base_phones.end(), fields[i])) {
        return file_error(name, "has a word with a phone the model does not have, on line " + std::to_string(line_number));
      }
    }
    ++words;
  }
  if (words == 0) return file_error(name, "has no words");
  return Status::success();
}

// "-name value" pairs. A stream layout ("-svspec 0-12/13-25/26-38") must give the streams of the
// densities; without one, the features are one stream.
Status check_feature_parameters(std::span<const uint8_t> bytes, const Densities& densities) {
  constexpr std::string_view NAME = "feat.params";
  Result<std::string_view> text = check_text(bytes, NAME);
  if (!text.ok()) return std::move(text).take_error();
  std::vector<std::string_view> tokens, line_words;
  for (size_t at = 0; at < text->size();) {
    const size_t end = text->find('\n', at);
    words_of(text->substr(at, end - at), line_words);
    tokens.insert(tokens.end(), line_words.begin(), line_words.end());
    at = end + 1;
  }
  std::vector<uint32_t> streams = {0};
  bool layout = false;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    if (tokens[i][0] != '-' || i + 1 == tokens.size()) return file_error(NAME, "has an option without its value");
    if (tokens[i] != "-svspec") continue;
    layout = true;
    streams.clear();
    // Streams apart by "/", ranges apart by ",", each "first" or "first-last".
    const std::string_view ranges = tokens[i + 1];
    uint32_t count = 0;
    for (size_t at = 0; at <= ranges.size();) {
      const size_t end = std::min(ranges.size(), ranges.find_first_of(",/", at));
      const std::string_view range = ranges.substr(at, end - at);
      const size_t dash = range.find('-');
      auto number = [](std::string_view digits) -> std::optional<uint32_t> {
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          return std::nullopt;
        }
        return static_cast<uint32_t>(std::stoul(std::string(digits)));
      };
      const std::optional<uint32_t> first = number(range.substr(0, dash));
      const std::optional<uint32_t> last =
          dash == std::string_view::npos ? first : number(range.substr(dash + 1));
      if (!first || !last || *last < *first) return file_error(NAME, "has a stream layout no model has");
      count += *last - *first + 1;
      if (end == ranges.size() || ranges[end] == '/') {
        streams.push_back(count);
        count = 0;
      }
      at = end + 1;
    }
  }
  if (layout ? streams != densities.vector_lengths : densities.vector_lengths.size() != 1) {
    return file_error(NAME, "does not match \"means\"");
  }
  return Status::success();
}

// ---- The language model, in pocketsphinx's binary trie form: "Trie Language Model", the order
// (one byte), a 32-bit count per order, a 32-bit 1; the quantisation tables as floats (for each
// middle order 65,536 probabilities and as many back-off weights, for the last order 65,536
// probabilities); the unigrams, one more than counted to close the last range, each a probability,
// a back-off weight and where its successors of the next order begin; each further order's entries,
// one more than counted and bit-packed (a word id of as many bits as the unigram count needs, a
// 16-bit probability, for a middle order a 16-bit back-off weight and where its successors begin),
// followed by 8 bytes; then the words, a 32-bit byte count and one zero-terminated text per unigram.
// pocketsphinx follows the word ids and the successor ranges without looking at them.

constexpr std::string_view TRIE_HEADER = "Trie Language Model";
constexpr uint32_t MAX_LANGUAGE_MODEL_ORDER = 5;
constexpr uint64_t QUANTISED_VALUES = 65'536;
constexpr uint32_t QUANTISED_BITS = 16;

// How many bits hold the numbers 0 to `largest`.
uint32_t bits_for(uint64_t largest) { return largest == 0 ? 0 : 64 - static_cast<uint32_t>(__builtin_clzll(largest)); }

// One order's bit-packed entries: `bits` wide, fields read by their bit offset inside an entry.
struct PackedEntries {
  const uint8_t* data;
  uint32_t bits;

  // Every field is at most 32 bits wide and the 8 bytes that follow the entries keep this in bounds.
  uint32_t field(uint64_t entry, uint32_t offset, uint32_t width) const {
    const uint64_t bit = entry * bits + offset;
    uint64_t word = 0;
    std::memcpy(&word, data + bit / 8, sizeof word);
    word = le64toh(word) >> (bit % 8);
    return static_cast<uint32_t>(width == 0 ? 0 : word & ((uint64_t{1} << width) - 1));
  }
};

Status check_language_model(std::span<const uint8_t> bytes, std::string_view name) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), TRIE_HEADER.size()));
  if (head != TRIE_HEADER.substr(0, head.size())) return file_error(name, "is not a binary language model");
  ByteCursor cursor(bytes);
  if (!cursor.skip(TRIE_HEADER.size())) return file_error(name, "is cut short");
  const std::optional<uint8_t> order = cursor.read_u8();
  if (!order) return file_error(name, "is cut short");
  if (*order < 2 || *order > MAX_LANGUAGE_MODEL_ORDER) return file_error(name, "has counts no language model has");
  std::vector<uint64_t> counts;
  for (uint8_t i = 0; i < *order; ++i) {
    const std::optional<uint32_t> count = cursor.read_u32_le();
    if (!count) return file_error(name, "is cut short");
    counts.push_back(*count);
  }
  if (counts[0] == 0) return file_error(name, "has counts no language model has");
  const std::optional<uint32_t> one = cursor.read_u32_le();
  if (!one) return file_error(name, "is cut short");
  if (*one != 1) return file_error(name, "has a header no language model has");

  // Every section's size follows from the counts; each is checked to fit before it is read.
  const uint64_t tables = (uint64_t{*order} - 2) * 2 + 1;
  if (tables * QUANTISED_VALUES * 4 > cursor.remaining()) return file_error(name, "is cut short");
  for (uint64_t i = 0; i < tables * QUANTISED_VALUES; ++i) {
    if (!std::isfinite(*cursor.read_f32_le())) return file_error(name, "has scores out of range");
  }
  if ((counts[0] + 1) * 12 > cursor.remaining()) return file_error(name, "is cut short");
  // Where the entries of the next order that the previous order's ranges cover end.
  uint64_t used = 0;
  for (uint64_t i = 0; i <= counts[0]; ++i) {
    const float probability = *cursor.read_f32_le(), backoff = *cursor.read_f32_le();
    const uint32_t next = *cursor.read_u32_le();
    if (!std::isfinite(probability) || !std::isfinite(backoff)) return file_error(name, "has scores out of range");
    if (next < used || next > counts[1]) return file_error(name, "has a trie out of range");
    used = next;
  }
  const uint32_t word_bits = bits_for(counts[0]);
  for (size_t level = 1; level < counts.size(); ++level) {
    const bool last = level + 1 == counts.size();
    const uint32_t next_bits = last ? 0 : bits_for(counts[level + 1]);
    const uint32_t entry_bits = word_bits + QUANTISED_BITS * (last ? 1 : 2) + next_bits;
    const uint64_t size = ((counts[level] + 1) * entry_bits + 7) / 8 + 8;
    if (size > cursor.remaining()) return file_error(name, "is cut short");
    const PackedEntries entries{cursor.rest().data(), entry_bits};
    // The entries the previous order's ranges cover, and for a middle order its own closing one.
    uint64_t next_used = 0;
    for (uint64_t i = 0; i <= used; ++i) {
      if (i < used && entries.field(i, 0, word_bits) >= counts[0]) return file_error(name, "has a trie out of range");
      if (!last) {
        const uint32_t next = entries.field(i, word_bits + 2 * QUANTISED_BITS, next_bits);
        if (next < next_used || next > counts[level + 1]) return file_error(name, "has a trie out of range");
        next_used = next;
      }
    }
    used = next_used;
    cursor.skip(size);
  }

  const std::optional<uint32_t> text_bytes = cursor.read_u32_le();
  if (!text_bytes || *text_bytes > cursor.remaining()) return file_error(name, "is cut short");
  if (*text_bytes < cursor.remaining()) return file_error(name, "holds more than its header says");
  const std::span<const uint8_t> texts = cursor.rest();
  if (texts.empty() || texts.back() != 0 ||
      static_cast<uint64_t>(std::count(texts.begin(), texts.end(), uint8_t{0})) != counts[0]) {
    return file_error(name, "has a word list that does not match its counts");
  }
  return Status::success();
}

// Reads the file and hands its bytes to `check`, whose Status or Result is the answer; the bytes go
// with the call.
template <typename Check>
auto check_file(const std::string& path, std::string_view name, Check check)
    -> decltype(check(std::span<const uint8_t>())) {
  Result<Bytes> bytes = read_model_file(path, name);
  if (!bytes.ok()) return std::move(bytes).take_error();
  return check(std::span<const uint8_t>(bytes->data.get(), bytes->size));
}

}  // namespace

Status check_model_files(const ModelFiles& files) {
  const std::string folder = files.acoustic_model + "/";
  auto in_model = [&](std::string_view name, auto check) { return check_file(folder + std::string(name), name, check); };

  const Result<ModelDefinition> definition = in_model("mdef", check_model_definition);
  if (!definition.ok()) return definition.error_value();
  const Result<Densities> means = in_model("means", [](auto bytes) { return check_densities(bytes, "means"); });
  if (!means.ok()) return means.error_value();
  const Result<Densities> variances =
      in_model("variances", [](auto bytes) { return check_densities(bytes, "variances"); });
  if (!variances.ok()) return variances.error_value();
  if (!(*variances == *means)) return file_error("variances", "does not match \"means\"");
  PELLORA_RETURN_IF_ERROR(
      in_model("transition_matrices", [&](auto bytes) { return check_transition_matrices(bytes, *definition); }));
  // pocketsphinx takes the quantised weights when they are there, else the floats.
  if (is_regular_file(folder + "sendump")) {
    PELLORA_RETURN_IF_ERROR(in_model("sendump", [&](auto bytes) { return check_sendump(bytes, *means, *definition); }));
  } else {
    PELLORA_RETURN_IF_ERROR(in_model("mixture_weights",
                                     [&](auto bytes) { return check_mixture_weights(bytes, *means, *definition); }));
  }
  // Optional files: pocketsphinx reads them when they are there.
  if (is_regular_file(folder + "feat.params")) {
    PELLORA_RETURN_IF_ERROR(in_model("feat.params", [&](auto bytes) { return check_feature_parameters(bytes, *means); }));
  }
  if (is_regular_file(folder + "noisedict")) {
    PELLORA_RETURN_IF_ERROR(
        in_model("noisedict", [&](auto bytes) { return check_dictionary(bytes, "noisedict", *definition); }));
  }
  const std::string dictionary_name = files.dictionary.substr(files.dictionary.find_last_of('/') + 1);
  PELLORA_RETURN_IF_ERROR(check_file(files.dictionary, dictionary_name,
                                     [&](auto bytes) { return check_dictionary(bytes, dictionary_name, *definition); }));
  const std::string language_model_name = files.language_model.substr(files.language_model.find_last_of('/') + 1);
  return check_file(files.language_model, language_model_name,
                    [&](auto bytes) { return check_language_model(bytes, language_model_name); });
}

}  // namespace pellora::platform::speech
