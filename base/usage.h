// What every program with a command line does first and last: "--help" gives the usage on standard output
// and status 0, before anything else of the command line is read, so a user can always ask how a program
// is called; and no exception leaves the program unanswered.
#pragma once

namespace pellora {

// Whether an argument after the program's name is exactly "--help".
bool asks_for_help(int argc, const char* const* argv);

// Writes `usage` to standard output. Returns the exit status: 0, or 1 when it could not be written.
int print_usage(const char* usage);

// Runs a program's body and returns its status. The body answers every failure it foresees itself; an
// exception it did not (a failed allocation, say) becomes one line on standard error, "program: what
// went wrong", and status 1, instead of an abort with a core dump.
int run_main(const char* program, int argc, char** argv, int (*body)(int, char**));

}  // namespace pellora
