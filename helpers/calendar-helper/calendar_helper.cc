#include "helpers/calendar-helper/calendar_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <semaphore>
#include <thread>

#include "helpers/calendar-helper/calendar_listing.h"
#include "platform/eventkit/event_store.h"

namespace pellora::calendar_helper {
namespace {

bool argument_is(int argc, const char* const* argv, int index, const char* text) {
  return argc > index && std::strcmp(argv[index], text) == 0;
}

bool any_argument_is(int argc, const char* const* argv, const char* text) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], text) == 0) return true;
  }
  return false;
}

[[noreturn]] void report_access_not_granted() {
  const char* bytes = ACCESS_MESSAGE.data();
  std::size_t left = ACCESS_MESSAGE.size();
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, bytes, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  std::exit(2);
}

[[noreturn]] void print_calendar_access() {
  // Joined by hand: every status word is plain ASCII without characters JSON escapes.
  std::string line = std::string("{\"calendar_access\":\"") +
                     std::string(calendar_access_text(eventkit::authorization_status_for_events())) + "\"}\n";
  std::fputs(line.c_str(), stdout);
  std::exit(0);
}

void print_changed() {
  std::fputs("changed\n", stdout);
  std::fflush(stdout);
}

// Standard input is read only to notice its end; whatever arrives is dropped.
[[noreturn]] void exit_on_stdin_eof() {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking input has nothing yet; it has not ended. Wait for bytes or the end.
      pollfd input{STDIN_FILENO, POLLIN, 0};
      (void)poll(&input, 1, -1);
      continue;
    }
    // End of input, or an input that cannot be read at all: either way nobody is left to talk to.
    break;
  }
  // Every line was flushed as it was printed; flush once more under stdio's lock so that a line being
  // printed on the main thread right now is not cut, then end without running exit handlers while the
  // main thread is still serving its queue.
  std::fflush(stdout);
  _exit(0);
}

[[noreturn]] void run_watch_mode() {
  if (eventkit::authorization_status_for_events() != eventkit::AUTHORIZATION_FULL_ACCESS) {
    report_access_not_granted();
  }
  // Both live until the process ends, which never runs their destructors.
  auto* store = new eventkit::EventStore();
  auto* main_queue = new MainQueue();
  (void)store->calendars_for_events();

  auto pending = std::make_shared<PendingChangeNotice>();
  // A store that cannot be watched never reports a change; the watch still ends with its input.
  (void)store->add_changed_observer([pending, main_queue] {
    main_queue->post([pending, main_queue] { schedule_change_notice(*pending, *main_queue, print_changed); });
  });

  std::fputs("watching\n", stdout);
  std::fflush(stdout);
  std::thread(exit_on_stdin_eof).detach();
  main_queue->run();
  std::exit(0);
}

int request_calendar_access(int argc, const char* const* argv, const WindowArguments& window) {
  // Declared before the store: the store's destructor waits for the completion, which uses these.
  bool access_denied = false;
  std::counting_semaphore<> access_semaphore(0);
  JsonEncoder json_encoder;
  {
    eventkit::EventStore event_store;
    event_store.request_full_access_to_events([&](bool granted, const std::optional<std::string>&) {
      if (!granted) {
        access_denied = true;
      } else if (any_argument_is(argc, argv, "--calendars")) {
        list_calendars(event_store, json_encoder, stdout);
      } else {
        list_events(event_store, json_encoder, window.lookahead, window.lookback, window.reference_time, stdout);
      }
      access_semaphore.release();
    });
    access_semaphore.acquire();
  }
  if (access_denied) report_access_not_granted();
  return 0;
}

}  // namespace

std::string_view calendar_access_text(int64_t status) {
  switch (status) {
    case eventkit::AUTHORIZATION_NOT_DETERMINED: return "not-determined";
    case eventkit::AUTHORIZATION_RESTRICTED: return "restricted";
    case eventkit::AUTHORIZATION_DENIED: return "denied";
    case eventkit::AUTHORIZATION_FULL_ACCESS: return "full-access";
    case eventkit::AUTHORIZATION_WRITE_ONLY: return "write-only";
    default: return "unknown";
  }
}

std::optional<int64_t> parse_window_argument(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" itself but not a "+"; the range check covers -9223372036854775808 exactly.
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_reference_time(std::string_view text) {
  if (text.empty() || std::strchr(" \t\n\v\f\r", text.front()) != nullptr) return std::nullopt;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::nullopt;
  std::string terminated(text);
  // A text with a NUL inside cannot be used whole.
  if (terminated.size() != std::strlen(terminated.c_str())) return std::nullopt;
  char* end = nullptr;
  double value = strtod_l(terminated.c_str(), &end, c_locale);
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  return value;
}

WindowArguments read_window_arguments(int argc, const char* const* argv) {
  WindowArguments window;
  window.lookahead = parse_window_argument(argc >= 2 ? argv[1] : "240").value_or(DEFAULT_LOOKAHEAD);
  window.lookback = parse_window_argument(argc >= 3 ? argv[2] : "0").value_or(DEFAULT_LOOKBACK);
  if (argc >= 4) window.reference_time = parse_reference_time(argv[3]);
  return window;
}

void schedule_change_notice(PendingChangeNotice& pending, MainQueue& queue, std::function<void()> print_changed) {
  if (pending) (*pending)->cancel();
  auto item = std::make_shared<WorkItem>(std::move(print_changed));
  pending = item;
  auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(CHANGE_DEBOUNCE_SECONDS));
  queue.post_at(Clock::now() + delay, std::move(item));
}

namespace {

// Descriptors 0 to 2 are the standard streams whatever the helper opens later. Started with one of them
// closed, the next descriptor opened (the store's change watch, say) would take its number, and the
// standard-input reader of watch mode would read change events instead of noticing its input's end. A
// closed stream becomes /dev/null: nothing to read, its end reached.
void occupy_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    // open takes the lowest free number, which is this one.
    if (opened >= 0 && opened != fd) close(opened);
  }
}

}  // namespace

int calendar_helper_main(int argc, const char* const* argv) {
  occupy_standard_descriptors();
  if (argument_is(argc, argv, 1, "--status")) print_calendar_access();
  if (argument_is(argc, argv, 1, "--watch")) run_watch_mode();
  WindowArguments window = read_window_arguments(argc, argv);
  return request_calendar_access(argc, argv, window);
}

}  // namespace pellora::calendar_helper
