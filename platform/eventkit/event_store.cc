#include "platform/eventkit/event_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/eventkit/change_watcher.h"
#include "platform/eventkit/ics_reader.h"
#include "base/utf8_repair.h"

namespace pellora::platform::eventkit {
namespace {

// The platform's store answers at most four years of events per query.
constexpr double MAX_QUERY_SPAN_SECONDS = 4 * 365.25 * 86400;
// Metadata files hold one short line; anything longer is not ours.
constexpr std::size_t MAX_METADATA_BYTES = 4096;

// Reads a regular file whole, or gives none: anything else at that path (a FIFO, a device, a folder, a
// link) is never opened for reading, so that nothing in the store can block a listing or reach outside it.
// `too_large`, when given, tells a file of more than `limit` bytes from one that cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                             bool* too_large = nullptr) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info;
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0;
  if (regular && static_cast<uint64_t>(info.st_size) > limit && too_large != nullptr) *too_large = true;
  if (regular && static_cast<uint64_t>(info.st_size) <= limit) {
    text.emplace();
    char chunk[65536];
    for (;;) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0 && static_cast<std::size_t>(got) > limit - text->size() && too_large != nullptr) *too_large = true;
      if (got < 0 || static_cast<std::size_t>(got) > limit - text->size()) {
        text.reset();
        break;
      }
      if (got == 0) break;
      text->append(chunk, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  return text;
}

// Where the store's links may lead: its own folder as the file system resolves it, with a trailing "/".
std::string resolved_root(const std::filesystem::path& root) {
  char* resolved = realpath(root.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string path = resolved;
  std::free(resolved);
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// The path to read an entry of the store by: the entry itself, or for a link, where it leads when that is
// inside the store (none when it leaves the store or leads nowhere).
std::optional<std::filesystem::path> inside_store(const std::string& root, const std::filesystem::path& entry,
                                                  bool is_link) {
  if (!is_link) return entry;
  if (root.empty()) return std::nullopt;
  char* resolved = realpath(entry.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string target = resolved;
  std::free(resolved);
  if (target.size() <= root.size() || target.compare(0, root.size(), root) != 0) return std::nullopt;
  return std::filesystem::path(target);
}

bool is_link(const std::filesystem::path& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A metadata file's value: its first line, without the line ending.
std::optional<std::string> metadata(const std::string& root, const std::filesystem::path& folder, const char* name) {
  std::optional<std::filesystem::path> path = inside_store(root, folder / name, is_link(folder / name));
  if (!path) return std::nullopt;
  std::optional<std::string> text = read_regular_file(*path, MAX_METADATA_BYTES);
  if (!text) return std::nullopt;
  text->erase(std::min(text->find_first_of("\r\n"), text->size()));
  replace_invalid_utf8(*text);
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
  const std::string resolved = resolved_root(root);
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (hidden(name)) continue;
    std::optional<std::filesystem::path> path = inside_store(resolved, it->path(), it->is_symlink(kind_error));
    if (!path || !std::filesystem::is_directory(*path, kind_error)) continue;
    CalendarFolder folder;
    folder.path = *path;
    // Identifiers are compared and sorted as the bytes the folder name has; only the texts handed out
    // are made valid UTF-8.
    folder.calendar.calendar_identifier = name;
    std::optional<std::string> title = metadata(resolved, folder.path, "displayname");
    folder.calendar.title = title && !title->empty() ? *title : with_invalid_utf8_replaced(name);
    std::optional<std::string> account = metadata(resolved, folder.path, "account");
    folder.calendar.source.title = account && !account->empty() ? *account : "Local";
    folder.account_address = metadata(resolved, folder.path, "account-address").value_or("");
    folders.push_back(std::move(folder));
  }
  std::sort(folders.begin(), folders.end(), [](const CalendarFolder& a, const CalendarFolder& b) {
    return a.calendar.calendar_identifier < b.calendar.calendar_identifier;
  });
  for (CalendarFolder& folder : folders) replace_invalid_utf8(folder.calendar.calendar_identifier);
  return folders;
}

struct EventFile {
  std::filesystem::path path;  // where to read it
  std::string name;
  std::string stem;            // the name without ".ics"
};

void report_skipped(const std::filesystem::path& path, const std::string& why);

std::vector<EventFile> event_files(const std::string& root, const std::filesystem::path& folder) {
  std::vector<EventFile> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (hidden(name) || it->path().extension() != ".ics") continue;
    std::optional<std::filesystem::path> path = inside_store(root, it->path(), it->is_symlink(kind_error));
    if (!path) {
      report_skipped(it->path(), "leads out of the store");
      continue;
    }
    if (!std::filesystem::is_regular_file(*path, kind_error)) {
      report_skipped(it->path(), "is not a regular file");
      continue;
    }
    files.push_back(EventFile{*path, name, it->path().stem().string()});
  }
  std::sort(files.begin(), files.end(), [](const EventFile& a, const EventFile& b) { return a.name < b.name; });
  return files;
}

// A path as one printable line whatever bytes its names hold.
std::string shown_path(const std::filesystem::path& path) {
  std::string shown = with_invalid_utf8_replaced(path.string());
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
}

// One line on standard error for a file that reached a limit, so that events left out never go unsaid.
void report_limit(const std::filesystem::path& path, const std::string& limit) {
  std::fprintf(stderr, "calendar store: %s reached its limit of %s; the events found before it are listed\n",
               shown_path(path).c_str(), limit.c_str());
}

// One line for an event file whose events are left out whole.
void report_skipped(const std::filesystem::path& path, const std::string& why) {
  std::fprintf(stderr, "calendar store: %s %s; its events are not listed\n", shown_path(path).c_str(), why.c_str());
}

// The same for the listing as a whole, naming the file it stopped in.
void report_listing_limit(const std::filesystem::path& path, uint64_t work_units) {
  std::fprintf(stderr,
               "calendar store: the listing reached its limit of %llu units of work at %s; the events found "
               "before it are listed\n",
               static_cast<unsigned long long>(work_units), shown_path(path).c_str());
}

void make_valid(std::optional<std::string>& text) {
  if (text) replace_invalid_utf8(*text);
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

Event EventListing::occurrence(const Occurrence& occurrence) const {
  Event event = events[occurrence.event];
  event.start_date = occurrence.start_date;
  event.end_date = occurrence.end_date;
  return event;
}

std::vector<Event> EventStore::events_matching(const EventPredicate& predicate) const {
  EventListing listing = event_listing_matching(predicate);
  std::vector<Event> events;
  events.reserve(listing.occurrences.size());
  for (const Occurrence& occurrence : listing.occurrences) events.push_back(listing.occurrence(occurrence));
  return events;
}

EventListing EventStore::event_listing_matching(const EventPredicate& predicate, uint64_t work_units) const {
  EventListing listing;
  if (!(predicate.start_date <= predicate.end_date)) return listing;
  const std::string resolved = resolved_root(root_);
  // One query reads each distinct time-zone definition once, however many files repeat it.
  ZoneCache zones;
  uint64_t work_left = work_units;
  bool stopped = false;
  for (const CalendarFolder& folder : calendar_folders(root_)) {
    for (const EventFile& file : event_files(resolved, folder.path)) {
      if (stopped) return listing;
      IcsListing found;
      const uint64_t units = std::min(MAX_WORK_UNITS_PER_FILE, work_left);
      {
        // The file's text and its parsed form are gone before the next file is read.
        bool too_large = false;
        std::optional<std::string> text = read_regular_file(file.path, MAX_CALENDAR_FILE_BYTES, &too_large);
        if (!text) {
          report_skipped(file.path, too_large ? "is larger than " + std::to_string(MAX_CALENDAR_FILE_BYTES) + " bytes" : "cannot be read");
          continue;
        }
        found = read_ics_listing(*text, predicate.start_date, predicate.end_date, folder.account_address, zones,
                                 units);
      }
      if (found.not_calendar) report_skipped(file.path, "holds no iCalendar data");
      work_left -= std::min(work_left, found.work_used);
      if (!found.limit.empty() && units < MAX_WORK_UNITS_PER_FILE && found.work_used >= units) {
        // The listing's own limit, reached in this file: what was found so far is listed, nothing after.
        report_listing_limit(file.path, work_units);
        stopped = true;
      } else if (!found.limit.empty()) {
        report_limit(file.path, found.limit);
      }
      if (found.occurrences.empty()) continue;
      std::string identifier = folder.calendar.calendar_identifier + ":" + with_invalid_utf8_replaced(file.stem);
      const std::size_t first = listing.events.size();
      for (IcsOccurrence& shared : found.events) {
        Event& event = shared.event;
        make_valid(event.calendar_item_external_identifier);
        make_valid(event.title);
        make_valid(event.url);
        make_valid(event.location);
        make_valid(event.notes);
        if (event.attendees) {
          for (Participant& attendee : *event.attendees) make_valid(attendee.name);
        }
        event.calendar = folder.calendar;
        // A file is normally one event; any further event in it gets an identifier of its own.
        event.event_identifier = shared.group == 0 ? identifier : identifier + "#" + std::to_string(shared.group);
        listing.events.push_back(std::move(event));
      }
      for (Occurrence occurrence : found.occurrences) {
        occurrence.event += first;
        listing.occurrences.push_back(occurrence);
      }
    }
  }
  return listing;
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
