#include "platform/eventkit/change_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pellora::platform::eventkit {
namespace {

constexpr uint32_t STORE_FOLDER_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Files count once they are complete: closed after writing, or moved into place.
constexpr uint32_t CALENDAR_FOLDER_EVENTS =
    IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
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
  root_ = root;
  on_change_ = std::move(on_change);
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (inotify_fd_ < 0 || stop_fd_ < 0) return false;
  root_watch_ = inotify_add_watch(inotify_fd_, root_.c_str(), STORE_FOLDER_EVENTS);
  if (root_watch_ < 0) return false;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (is_store_entry(true, it->is_directory(kind_error), name)) watch_calendar_folder(name);
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void ChangeWatcher::watch_calendar_folder(const std::string& name) {
  int watch = inotify_add_watch(inotify_fd_, (root_ / name).c_str(), CALENDAR_FOLDER_EVENTS);
  // The same folder seen twice (created, then listed) keeps its one watch.
  if (watch >= 0) calendar_watches_[watch] = name;
}

void ChangeWatcher::run() {
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if ((fds[0].revents & POLLIN) && drain()) on_change_();
  }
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
        calendar_watches_.erase(header.wd);
        continue;
      }
      bool is_directory = (header.mask & IN_ISDIR) != 0;
      if (header.wd == root_watch_) {
        if (header.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB)) {
          // The store itself went away or its permissions changed; an attribute change of an entry inside
          // it counts only for calendar folders.
          if (name.empty() || is_store_entry(true, is_directory, name)) changed = true;
          continue;
        }
        if (!is_store_entry(true, is_directory, name)) continue;
        if (header.mask & (IN_CREATE | IN_MOVED_TO)) watch_calendar_folder(std::string(name));
        changed = true;
      } else if (calendar_watches_.count(header.wd) != 0) {
        if (is_store_entry(false, is_directory, name)) changed = true;
      }
    }
  }
}

}  // namespace pellora::platform::eventkit
