// The calendar store, as the calendar helper sees it: authorization, calendars, the events of a time
// window and a notification when the store changes.
//
// The store is a folder of iCalendar files as vdir tools (vdirsyncer, khal) keep them: one subfolder per
// calendar, one .ics file per event. A calendar folder may hold small one-line metadata files:
//   displayname      the calendar's title (the folder name when absent);
//   account          the title of the account the calendar belongs to ("Local" when absent);
//   account-address  the account owner's calendar address (e.g. mailto:me@example.com); an attendee with
//                    this address is the current user.
// The folder name is the calendar's identifier. Folders and files whose names start with "." are not
// part of the store.
//
// Where the store lives: PELLORA_CALENDAR_STORE when set, else $XDG_DATA_HOME/calendars, else
// $HOME/.local/share/calendars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellora::platform::eventkit {

class ChangeWatcher;

// Authorization status values of the event entity type, numbered as the calendar helper's callers expect.
// This store reports only three of them: not determined when the store folder does not exist, denied when
// the path exists but is not a folder this process can list and enter, full access otherwise.
enum AuthorizationStatus : int64_t {
  AUTHORIZATION_NOT_DETERMINED = 0,
  AUTHORIZATION_RESTRICTED = 1,
  AUTHORIZATION_DENIED = 2,
  AUTHORIZATION_FULL_ACCESS = 3,
  AUTHORIZATION_WRITE_ONLY = 4,
};

// Event status values (the iCalendar STATUS property; none when it is absent).
enum EventStatus : int64_t {
  EVENT_STATUS_NONE = 0,
  EVENT_STATUS_CONFIRMED = 1,
  EVENT_STATUS_TENTATIVE = 2,
  EVENT_STATUS_CANCELED = 3,
};

// Participant status values (the attendee's PARTSTAT; pending when it is absent, unknown for any other).
enum ParticipantStatus : int64_t {
  PARTICIPANT_UNKNOWN = 0,
  PARTICIPANT_PENDING = 1,
  PARTICIPANT_ACCEPTED = 2,
  PARTICIPANT_DECLINED = 3,
  PARTICIPANT_TENTATIVE = 4,
  PARTICIPANT_DELEGATED = 5,
  PARTICIPANT_COMPLETED = 6,
  PARTICIPANT_IN_PROCESS = 7,
};

// Where the store lives (see above); empty when neither variable names a place.
std::filesystem::path default_store_location();

// The authorization status for events of the store at `root` (no prompt, nothing is created).
int64_t authorization_status_for_events(const std::filesystem::path& root);
int64_t authorization_status_for_events();

struct Source {
  std::string title;
};

struct Calendar {
  std::string calendar_identifier;
  std::string title;
  Source source;
};

struct Participant {
  std::optional<std::string> name;  // the attendee's common name (CN), absent when the file gives none
  bool is_current_user = false;
  int64_t participant_status = PARTICIPANT_UNKNOWN;
};

// One occurrence of an event. Dates are seconds since 1970-01-01 00:00:00 UTC. Every occurrence of a
// recurring event carries the same identifiers.
struct Event {
  std::optional<std::string> calendar_item_external_identifier;  // the iCalendar UID
  std::optional<std::string> event_identifier;  // "<calendar id>:<file name without .ics>"
  Calendar calendar;
  std::optional<std::string> title;
  double start_date = 0;
  double end_date = 0;
  bool is_all_day = false;
  int64_t status = EVENT_STATUS_NONE;
  std::optional<std::vector<Participant>> attendees;  // absent when the event has no attendee list
  std::optional<std::string> url;  // the URL as written in the file
  std::optional<std::string> location;
  std::optional<std::string> notes;
};

// One occurrence of a listed event: its dates, and which of the listing's events it is.
struct Occurrence {
  double start_date = 0;
  double end_date = 0;
  std::size_t event = 0;
};

// The occurrences of a window, each event's fields held once however many occurrences it has (a weekly
// meeting over a year is one Event and 52 Occurrences), in the order events_matching gives. An event's own
// dates are those of its first occurrence in the window.
struct EventListing {
  std::vector<Event> events;
  std::vector<Occurrence> occurrences;

  // One occurrence as a whole Event.
  Event occurrence(const Occurrence& occurrence) const;
};

// A query window across all calendars. Like the platform's own store, a window longer than four years is
// shortened to its first four years, and a window that ends before it starts matches nothing.
struct EventPredicate {
  double start_date = 0;
  double end_date = 0;
};

// The work one listing of the whole store may take, in the units each file's reading is counted in (see
// ics_reader.h), however many files it reads: a store of files built to reach their own limit one after
// another is still listed in well under a minute.
inline constexpr uint64_t MAX_WORK_UNITS_PER_LISTING = 50000000;

class EventStore {
 public:
  using AccessCompletion = std::function<void(bool granted, const std::optional<std::string>& error)>;

  // A store at default_store_location().
  EventStore();
  explicit EventStore(std::filesystem::path root);
  // Waits for every access completion still running and stops change notifications.
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Asks for full access to events. Nobody can be asked on this platform: access is granted exactly when
  // the authorization status is full access. The completion is called once, on a thread of the store's.
  void request_full_access_to_events(AccessCompletion completion);

  // The event calendars, ordered by identifier (byte order).
  std::vector<Calendar> calendars_for_events() const;

  EventPredicate predicate_for_events(double start_date, double end_date) const;

  // The occurrences that overlap the window: those that start before its end and end after its start (an
  // occurrence without duration matches when it starts inside the window). Ordered by calendar, then file
  // name, then start. Unreadable or malformed files are left out; one larger than MAX_CALENDAR_FILE_BYTES
  // (ics_reader.h) is left out with a line on stderr that names it.
  std::vector<Event> events_matching(const EventPredicate& predicate) const;
  // The same occurrences in the compact form. The whole listing takes at most `work_units` of work (see
  // ics_reader.h); when it reaches them it lists what it found before and says where it stopped on stderr.
  EventListing event_listing_matching(const EventPredicate& predicate,
                                      uint64_t work_units = MAX_WORK_UNITS_PER_LISTING) const;

  // Registers a handler for the store-changed notification. It runs on the store's notification thread,
  // once for each batch of changes to the store's calendar folders, .ics files and metadata files. Returns
  // false when the store cannot be watched. Handlers stay registered for the life of the store.
  bool add_changed_observer(std::function<void()> handler);

 private:
  void notify_changed();

  std::filesystem::path root_;
  std::mutex mutex_;
  std::vector<std::thread> completions_;
  std::vector<std::function<void()>> observers_;
  std::unique_ptr<ChangeWatcher> watcher_;
};

}  // namespace pellora::platform::eventkit
