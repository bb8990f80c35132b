// Files the harnesses lay out for readers that take a path: each process gets one folder (or file) of
// its own under the temporary folder. A file is always written whole: a disk that refuses ends the run,
// rather than leave the reader to meet bytes that are not the input.
//
// Harnesses that lay out a tree take their input as pieces separated by 0x1E (the record separator),
// each a path, a line feed and that file's contents.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/common/fuzz_check.h"

// The scratch folders and files this process made, removed when it exits (a crash leaves them, with its
// finding).
inline std::vector<std::filesystem::path>& scratch_paths() {
  static auto* paths = new std::vector<std::filesystem::path>();
  return *paths;
}

inline void remove_scratch_paths() {
  std::error_code ignored;
  for (const std::filesystem::path& path : scratch_paths()) std::filesystem::remove_all(path, ignored);
}

inline std::filesystem::path removed_at_exit(std::filesystem::path path) {
  if (scratch_paths().empty()) std::atexit(remove_scratch_paths);
  scratch_paths().push_back(path);
  return path;
}

// A new folder named after `prefix` under the temporary folder; the process ends when none can be made.
inline std::filesystem::path make_scratch_folder(const char* prefix) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return removed_at_exit(pattern);
}

// A new empty file named after `prefix` under the temporary folder.
inline std::filesystem::path make_scratch_file(const char* prefix) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  return removed_at_exit(pattern);
}

// The file holds `contents` and then `zeros` zero bytes, and nothing else; or, where the input's own
// layout puts a folder or a file in the way of its path, it is not made.
inline void write_scratch_file(const std::filesystem::path& path, std::string_view contents, size_t zeros = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    check(errno == EISDIR || errno == ENOTDIR || errno == ENOENT);
    return;
  }
  check(contents.empty() || ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()));
  if (zeros > 0) check(::ftruncate(fd, static_cast<off_t>(contents.size() + zeros)) == 0);
  ::close(fd);
}

// `root`, emptied for the next input.
inline void reset_scratch_tree(const std::filesystem::path& root) {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::filesystem::create_directories(root);
}

struct ScratchPiece {
  std::string_view text;      // the whole piece
  std::string_view path;      // up to its first line feed
  std::string_view contents;  // after it (empty without one)
};

inline std::vector<ScratchPiece> scratch_pieces(std::string_view input) {
  std::vector<ScratchPiece> pieces;
  for (size_t at = 0; at <= input.size();) {
    const size_t end = std::min(input.size(), input.find('\x1e', at));
    const std::string_view text = input.substr(at, end - at);
    at = end + 1;
    const size_t newline = text.find('\n');
    pieces.push_back({text, text.substr(0, newline),
                      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1)});
  }
  return pieces;
}

// A path below a harness's root: letters, digits and "_-./" only, never absolute and never "..". With
// `folders`, one that ends with "/" names a folder; without, it must name a file and hold no "//".
inline bool plain_relative_path(std::string_view path, bool folders) {
  if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos) return false;
  if (!folders && (path.back() == '/' || path.find("//") != std::string_view::npos)) return false;
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
}

// Lays `piece` out below `root`: a folder when its path ends with "/", else the file and its folders.
inline void lay_out_scratch_piece(const std::filesystem::path& root, const ScratchPiece& piece) {
  std::error_code ignored;
  const std::filesystem::path full = root / std::string(piece.path);
  if (piece.path.back() == '/') {
    std::filesystem::create_directories(full, ignored);
    return;
  }
  std::filesystem::create_directories(full.parent_path(), ignored);
  write_scratch_file(full, piece.contents);
}
