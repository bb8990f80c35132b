#include "platform/eventkit/change_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pellora::platform::eventkit {
namespace {

constexpr uint32_t STORE_FOLDER_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Files count once they are complete: closed after writing, or moved into place. A link (symbolic or
// hard) is complete as it is created.
constexpr uint32_t CALENDAR_FOLDER_EVENTS =
    IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// The store folder's parent: only to see the store folder come back.
constexpr uint32_t PARENT_FOLDER_EVENTS = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
// While the store folder is missing and its parent cannot tell, how often to look again.
constexpr int REARM_POLL_MILLISECONDS = 1000;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string resolved(const std::filesystem::path& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string text = real;
  std::free(real);
  return text;
}

}  // namespace

bool is_store_entry(bool in_store_folder, bool is_directory, std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (in_store_folder) return is_directory;
  if (is_directory) return false;
  return (ends_with(name, ".ics") && name.size() > 4) || name == "displayname" || name == "color" ||
         name == "account" || name == "account-address";
}

ChangeWatcher::~ChangeWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t written;
    do {
      written = write(stop_fd_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    thread_.join();
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

bool ChangeWatcher::start(const std::filesystem::path& root, std::function<void()> on_change) {
  if (inotify_fd_ >= 0) return false;
  root_ = root.lexically_normal();
  if (!root_.has_filename()) root_ = root_.parent_path();
  root_name_ = root_.filename().string();
  on_change_ = std::move(on_change);
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (inotify_fd_ < 0 || stop_fd_ < 0) return false;
  if (!arm_root()) return false;
  std::filesystem::path parent = root_.has_parent_path() ? root_.parent_path() : std::filesystem::path(".");
  parent_watch_ = inotify_add_watch(inotify_fd_, parent.c_str(), PARENT_FOLDER_EVENTS);
  thread_ = std::thread([this] { run(); });
  return true;
}

bool ChangeWatcher::arm_root() {
  root_watch_ = inotify_add_watch(inotify_fd_, root_.c_str(), STORE_FOLDER_EVENTS);
  if (root_watch_ < 0) return false;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name.front() != '.') watch_calendar_folder(name);
  }
  return true;
}

void ChangeWatcher::lose_root() {
  for (const auto& [watch, name] : calendar_watches_) inotify_rm_watch(inotify_fd_, watch);
  if (root_watch_ >= 0) inotify_rm_watch(inotify_fd_, root_watch_);
  calendar_watches_.clear();
  calendar_names_.clear();
  root_watch_ = -1;
}

bool ChangeWatcher::watch_calendar_folder(const std::string& name) {
  std::filesystem::path path = root_ / name;
  struct stat link;
  if (lstat(path.c_str(), &link) != 0) return false;
  std::string target = resolved(path);
  if (S_ISLNK(link.st_mode)) {
    // The store lists a link to a folder only when it stays inside the store.
    std::string store = resolved(root_);
    if (store.empty() || target.size() <= store.size() + 1 || target.compare(0, store.size(), store) != 0 ||
        target[store.size()] != '/') {
      return false;
    }
  } else if (!S_ISDIR(link.st_mode)) {
    return false;
  }
  int watch = inotify_add_watch(inotify_fd_, path.c_str(), CALENDAR_FOLDER_EVENTS);
  if (watch < 0) return false;
  // The same folder seen twice (created, then listed, or under a second name) keeps its one watch.
  calendar_watches_[watch] = target;
  calendar_names_.insert(name);
  return true;
}

void ChangeWatcher::run() {
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int ready = poll(fds, 2, root_watch_ < 0 ? REARM_POLL_MILLISECONDS : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    bool changed = (fds[0].revents & POLLIN) && drain();
    if (root_watch_ < 0 && arm_root()) changed = true;
    if (parent_watch_ < 0 && root_.has_parent_path()) {
      parent_watch_ = inotify_add_watch(inotify_fd_, root_.parent_path().c_str(), PARENT_FOLDER_EVENTS);
    }
    if (changed) on_change_();
  }
}

// One event in the store folder; true when it changes the store.
bool ChangeWatcher::root_event(uint32_t mask, std::string_view name) {
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // The store went away (or moved, and a watch would follow it elsewhere): start again when it is back.
    lose_root();
    return true;
  }
  bool is_directory = (mask & IN_ISDIR) != 0;
  if (mask & IN_ATTRIB) {
    // The store's own permissions changed, or a calendar folder's.
    return name.empty() || is_store_entry(true, is_directory, name) || calendar_names_.count(name) != 0;
  }
  if (name.empty() || name.front() == '.') return false;
  if (mask & (IN_CREATE | IN_MOVED_TO)) return watch_calendar_folder(std::string(name));
  if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    // A link to a calendar folder is no directory, but it was a calendar all the same.
    bool was_calendar = is_directory || calendar_names_.count(name) != 0;
    calendar_names_.erase(std::string(name));
    return was_calendar;
  }
  return false;
}

// One event in a calendar folder; true when it changes the store.
bool ChangeWatcher::calendar_event(int watch, uint32_t mask, std::string_view name) {
  bool is_directory = (mask & IN_ISDIR) != 0;
  if (!is_store_entry(false, is_directory, name)) return false;
  if (!(mask & IN_CREATE)) return true;
  // A created file counts when it is complete already: a link to another file, or a second name of one.
  struct stat info;
  std::filesystem::path path = std::filesystem::path(calendar_watches_[watch]) / std::string(name);
  return lstat(path.c_str(), &info) == 0 && (S_ISLNK(info.st_mode) || info.st_nlink > 1);
}

// Reads every event queued now; true when one of them touched the store.
bool ChangeWatcher::drain() {
  alignas(inotify_event) char buffer[64 * 1024];
  bool changed = false;
  for (;;) {
    ssize_t length = read(inotify_fd_, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) continue;
      return changed;  // EAGAIN: the queue is empty
    }
    if (length == 0) return changed;
    std::size_t offset = 0;
    std::size_t size = static_cast<std::size_t>(length);
    while (size - offset >= sizeof(inotify_event)) {
      inotify_event header;
      std::memcpy(&header, buffer + offset, sizeof header);
      if (header.len > size - offset - sizeof header) break;
      std::string_view name(buffer + offset + sizeof header, header.len);
      name = name.substr(0, name.find('\0'));
      offset += sizeof header + header.len;

      if (header.mask & IN_Q_OVERFLOW) {
        changed = true;  // events were lost: assume the worst
        continue;
      }
      if (header.mask & IN_IGNORED) {
        if (header.wd == root_watch_) {
          lose_root();
          changed = true;
        } else if (header.wd == parent_watch_) {
          parent_watch_ = -1;
        } else {
          calendar_watches_.erase(header.wd);
        }
        continue;
      }
      if (header.wd == root_watch_) {
        changed = root_event(header.mask, name) || changed;
      } else if (header.wd == parent_watch_) {
        if (name != root_name_) continue;
        // The store's name now means another folder, or none (a link replaced, a folder moved away or
        // back): whatever was watched under it is not the store any more.
        lose_root();
        arm_root();
        changed = true;
      } else if (calendar_watches_.count(header.wd) != 0) {
        changed = calendar_event(header.wd, header.mask, name) || changed;
      }
    }
  }
}

}  // namespace pellora::platform::eventkit
