// "--help" for every program with a command line: the usage on standard output and status 0, before
// anything else of the command line is read, so a user can always ask how a program is called.
#pragma once

namespace pellora {

// Whether an argument after the program's name is exactly "--help".
bool asks_for_help(int argc, const char* const* argv);

// Writes `usage` to standard output. Returns the exit status: 0, or 1 when it could not be written.
int print_usage(const char* usage);

}  // namespace pellora
