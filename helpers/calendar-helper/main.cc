/*
 * Entry point of the calendar helper: prints the usage text when help is asked for, and otherwise
 * hands every argument to calendar_helper_main and returns its exit status.
 */
#include "base/usage.h"
#include "helpers/calendar-helper/calendar_helper.h"

namespace {

constexpr const char* USAGE =
    "usage: vantel-calendar-helper --status | --calendars | --watch | [LOOKAHEAD [LOOKBACK [REFERENCE-TIME]]]\n"
    "  LOOKAHEAD and LOOKBACK in minutes (240 and 0 by default), REFERENCE-TIME in seconds since 1970\n";

}  // namespace

int main(int argc, char** argv) {
  if (pellora::asks_for_help(argc, argv)) return pellora::print_usage(USAGE);
  return pellora::calendar_helper::calendar_helper_main(argc, argv);
}
