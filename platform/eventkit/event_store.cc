#include "platform/eventkit/event_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/eventkit/change_watcher.h"
#include "platform/eventkit/ics_reader.h"

namespace pellora::platform::eventkit {
namespace {

// The platform's store answers at most four years of events per query.
constexpr double MAX_QUERY_SPAN_SECONDS = 4 * 365.25 * 86400;
// Metadata files hold one short line; anything longer is not ours.
constexpr std::size_t MAX_METADATA_BYTES = 4096;

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[8192];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got > limit - text.size()) return std::nullopt;
    text.append(chunk, got);
  }
  if (in.bad()) return std::nullopt;
  return text;
}

// A metadata file's value: its first line, without the line ending.
std::optional<std::string> metadata(const std::filesystem::path& folder, const char* name) {
  std::optional<std::string> text = read_file(folder / name, MAX_METADATA_BYTES);
  if (!text) return std::nullopt;
  text->erase(std::min(text->find_first_of("\r\n"), text->size()));
  return text;
}

bool hidden(const std::string& name) { return name.empty() || name.front() == '.'; }

struct CalendarFolder {
  Calendar calendar;
  std::filesystem::path path;
  std::string account_address;
};

std::vector<CalendarFolder> calendar_folders(const std::filesystem::path& root) {
  std::vector<CalendarFolder> folders;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (hidden(name) || !it->is_directory(kind_error)) continue;
    CalendarFolder folder;
    folder.path = it->path();
    folder.calendar.calendar_identifier = name;
    std::optional<std::string> title = metadata(folder.path, "displayname");
    folder.calendar.title = title && !title->empty() ? *title : name;
    std::optional<std::string> account = metadata(folder.path, "account");
    folder.calendar.source.title = account && !account->empty() ? *account : "Local";
    folder.account_address = metadata(folder.path, "account-address").value_or("");
    folders.push_back(std::move(folder));
  }
  std::sort(folders.begin(), folders.end(), [](const CalendarFolder& a, const CalendarFolder& b) {
    return a.calendar.calendar_identifier < b.calendar.calendar_identifier;
  });
  return folders;
}

std::vector<std::filesystem::path> event_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (hidden(name) || it->path().extension() != ".ics" || !it->is_regular_file(kind_error)) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::filesystem::path default_store_location() {
  if (const char* store = std::getenv("PELLORA_CALENDAR_STORE"); store != nullptr && *store != '\0') return store;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return std::filesystem::path(data) / "calendars";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "calendars";
  }
  return {};
}

int64_t authorization_status_for_events(const std::filesystem::path& root) {
  if (root.empty()) return AUTHORIZATION_NOT_DETERMINED;
  struct stat info;
  if (stat(root.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? AUTHORIZATION_NOT_DETERMINED : AUTHORIZATION_DENIED;
  }
  if (!S_ISDIR(info.st_mode) || access(root.c_str(), R_OK | X_OK) != 0) return AUTHORIZATION_DENIED;
  return AUTHORIZATION_FULL_ACCESS;
}

int64_t authorization_status_for_events() { return authorization_status_for_events(default_store_location()); }

EventStore::EventStore() : EventStore(default_store_location()) {}

EventStore::EventStore(std::filesystem::path root) : root_(std::move(root)) {}

EventStore::~EventStore() {
  watcher_.reset();
  std::vector<std::thread> completions;
  {
    std::lock_guard lock(mutex_);
    completions.swap(completions_);
  }
  for (std::thread& thread : completions) thread.join();
}

void EventStore::request_full_access_to_events(AccessCompletion completion) {
  std::lock_guard lock(mutex_);
  completions_.emplace_back([this, completion = std::move(completion)] {
    bool granted = authorization_status_for_events(root_) == AUTHORIZATION_FULL_ACCESS;
    completion(granted, granted ? std::nullopt : std::optional<std::string>("calendar store not readable"));
  });
}

std::vector<Calendar> EventStore::calendars_for_events() const {
  std::vector<Calendar> calendars;
  for (CalendarFolder& folder : calendar_folders(root_)) calendars.push_back(std::move(folder.calendar));
  return calendars;
}

EventPredicate EventStore::predicate_for_events(double start_date, double end_date) const {
  EventPredicate predicate{start_date, end_date};
  if (end_date - start_date > MAX_QUERY_SPAN_SECONDS) predicate.end_date = start_date + MAX_QUERY_SPAN_SECONDS;
  return predicate;
}

std::vector<Event> EventStore::events_matching(const EventPredicate& predicate) const {
  std::vector<Event> events;
  if (!(predicate.start_date <= predicate.end_date)) return events;
  for (const CalendarFolder& folder : calendar_folders(root_)) {
    for (const std::filesystem::path& file : event_files(folder.path)) {
      std::optional<std::string> text = read_file(file, MAX_CALENDAR_FILE_BYTES);
      if (!text) continue;
      std::string identifier = folder.calendar.calendar_identifier + ":" + file.stem().string();
      for (IcsOccurrence& occurrence :
           read_ics_occurrences(*text, predicate.start_date, predicate.end_date, folder.account_address)) {
        occurrence.event.calendar = folder.calendar;
        // A file is normally one event; any further event in it gets an identifier of its own.
        occurrence.event.event_identifier =
            occurrence.group == 0 ? identifier : identifier + "#" + std::to_string(occurrence.group);
        events.push_back(std::move(occurrence.event));
      }
    }
  }
  return events;
}

bool EventStore::add_changed_observer(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!watcher_) {
    auto watcher = std::make_unique<ChangeWatcher>();
    if (!watcher->start(root_, [this] { notify_changed(); })) return false;
    watcher_ = std::move(watcher);
  }
  observers_.push_back(std::move(handler));
  return true;
}

void EventStore::notify_changed() {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (const auto& observer : observers) observer();
}

}  // namespace pellora::platform::eventkit
