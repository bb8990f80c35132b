// vantel-calendar-helper: the calendar permission, the event calendars, the events of a window, and a
// watch that prints a line after each burst of calendar store changes.
//
//   vantel-calendar-helper --status                 {"calendar_access":"<status>"}
//   vantel-calendar-helper --watch                  "watching", then "changed" per burst; ends at end of input
//   vantel-calendar-helper [... --calendars ...]    one {"id","title","account"} line per calendar
//   vantel-calendar-helper [lookahead [lookback [reference-time]]]
//                                                   one line per event of the window
//
// Exit status 0, or 2 with the access message on standard error when calendar access is not granted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/calendar-helper/main_queue.h"

namespace pellora::calendar_helper {

inline constexpr int64_t DEFAULT_LOOKAHEAD = 240;  // minutes
inline constexpr int64_t DEFAULT_LOOKBACK = 0;     // minutes
inline constexpr double CHANGE_DEBOUNCE_SECONDS = 0.25;
inline constexpr std::string_view ACCESS_MESSAGE = "calendar-events: access not granted (full access required)\n";

// The permission word of an authorization status; "unknown" for a value this program does not know.
std::string_view calendar_access_text(int64_t status);

// A base-10 64-bit integer with at most one leading sign and nothing else around it; none otherwise.
std::optional<int64_t> parse_window_argument(std::string_view text);

// A number as strtod reads it in the C locale (hexadecimal, infinity and NaN included) that uses the
// whole text; none for the empty text, a leading white-space character or anything left over.
std::optional<double> parse_reference_time(std::string_view text);

struct WindowArguments {
  int64_t lookahead = DEFAULT_LOOKAHEAD;
  int64_t lookback = DEFAULT_LOOKBACK;
  std::optional<double> reference_time;
};

// argv[1], argv[2] and argv[3]; a missing or unparsable one takes its default.
WindowArguments read_window_arguments(int argc, const char* const* argv);

// The "changed" notice scheduled last, if any.
using PendingChangeNotice = std::optional<std::shared_ptr<WorkItem>>;

// Replaces the pending notice by a new one due CHANGE_DEBOUNCE_SECONDS from now on `queue`, so that a
// burst of store changes yields one `print_changed`, after its last change. Runs on the queue's thread.
void schedule_change_notice(PendingChangeNotice& pending, MainQueue& queue, std::function<void()> print_changed);

// The program: chooses the mode from argv and runs it. Returns the exit status of the calendars and
// events modes; the other outcomes end the process themselves.
int calendar_helper_main(int argc, const char* const* argv);

}  // namespace pellora::calendar_helper
