// For tests: a calendar store in a fresh temporary folder, removed again at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pellora::calendar_helper::testing {

class TestStore {
 public:
  TestStore() {
    char pattern[] = "/tmp/calendar-helper-XXXXXX";
    if (mkdtemp(pattern) != nullptr) base_ = pattern;
    root_ = base_ / "calendars";
  }
  ~TestStore() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // The store folder; it exists only once something is written into it.
  const std::filesystem::path& root() const { return root_; }

  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  // A plain file where the store folder should be: a store that exists but cannot be read.
  void make_unreadable() const { std::ofstream(root_, std::ios::binary) << "not a folder"; }

  // One VEVENT file from its property lines (each ending in CRLF).
  void event(const std::filesystem::path& relative, const std::string& lines) const {
    write(relative, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\n" + lines +
                        "END:VEVENT\r\nEND:VCALENDAR\r\n");
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace pellora::calendar_helper::testing
