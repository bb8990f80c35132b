// What every program with a command line does first and last: "--help" gives the usage on standard output
// and status 0, before anything else of the command line is read, so a user can always ask how a program
// is called; no exception leaves the program unanswered; and an answer that standard output would not
// take (closed, a pipe nobody reads, a full disk) is said on standard error with a status of its own.
#pragma once

#include <string_view>

namespace pellora {

// The status of a tool whose answer could not be written to standard output: the "I/O error" of the
// BSD exit statuses, apart from every other failure's 1 and a usage mistake's 2, so that a script can
// tell "no answer" from "the answer was lost on its way".
inline constexpr int EXIT_OUTPUT_FAILED = 74;

// Whether an argument after the program's name is exactly "--help".
bool asks_for_help(int argc, const char* const* argv);

// Writes `usage` to standard output. Returns the exit status: 0, or 1 when it could not be written.
int print_usage(const char* usage);

// Writes `bytes` to standard output and flushes it. Returns 0; or, when standard output does not take
// them all, says so on standard error ("program: cannot write the answer to standard output: reason")
// and returns EXIT_OUTPUT_FAILED. A pipe whose reader has gone is such a failure, not a signal.
int write_answer(const char* program, std::string_view bytes);
// The same with a line feed after the bytes.
int write_answer_line(const char* program, std::string_view bytes);

// Runs a program's body and returns its status. The body answers every failure it foresees itself; an
// exception it did not (a failed allocation, say) becomes one line on standard error, "program: what
// went wrong", and status 1, instead of an abort with a core dump. Whatever the body left in standard
// output's buffer is flushed at the end, and output that was lost on the way (by the body's own
// writes or this flush) ends the program as write_answer() does, unless that was said already.
// A standard output or error that was closed when the program started is held by a descriptor that
// takes no writes, so that no file or socket the program opens takes its number and its text.
int run_main(const char* program, int argc, char** argv, int (*body)(int, char**));

}  // namespace pellora
