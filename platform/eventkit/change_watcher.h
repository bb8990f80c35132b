// Watches a calendar store folder with inotify and reports changes to it.
#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace pellora::platform::eventkit {

// Whether a change to `name` inside a watched folder changes the store: in the store folder, a calendar
// folder (not hidden) appearing, going or moving; in a calendar folder, an .ics file or a metadata file.
// Editors' swap files and sync tools' temporary files are not part of the store.
bool is_store_entry(bool in_store_folder, bool is_directory, std::string_view name);

// Watches the store folder and its calendar folders (including calendar folders created later, and links
// to calendar folders inside the store) on a thread of its own, and calls `on_change` on that thread once
// for each batch of changes that touches the store. When the store folder goes away, that is a change, and
// the watch starts again as soon as a folder of that name is back (noticed through its parent folder, or
// by looking again every second). Stops and joins the thread when destroyed.
class ChangeWatcher {
 public:
  ChangeWatcher() = default;
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // False when the store folder cannot be watched; then nothing is started.
  bool start(const std::filesystem::path& root, std::function<void()> on_change);

 private:
  bool arm_root();
  void lose_root();
  // Watches a calendar folder of that name if it is one; true when it is.
  bool watch_calendar_folder(const std::string& name);
  bool root_event(uint32_t mask, std::string_view name);
  bool calendar_event(int watch, uint32_t mask, std::string_view name);
  void run();
  bool drain();

  std::filesystem::path root_;
  std::string root_name_;
  std::function<void()> on_change_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  int root_watch_ = -1;
  int parent_watch_ = -1;
  std::map<int, std::string> calendar_watches_;  // the folder each watch is on, as resolved when added
  std::set<std::string, std::less<>> calendar_names_;
  std::thread thread_;
};

}  // namespace pellora::platform::eventkit
