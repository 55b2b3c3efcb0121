// Exit statuses and usage errors shared by the tools for the people who
// build updates (qar, qbdiff, mkupdate).
#pragma once

// Exit statuses; qar's check mode exits with its result code (20 to 23),
// and so does its verify mode (49 to 52).
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Prints "PROGRAM: MESSAGE" on standard error, followed by the usage text
// when one is given, else by a line that points at "PROGRAM -h". Returns
// kExitUsage.
int UsageError(const char *program, const char *usage, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Prints the help text on standard output: kExitOk, or kExitFailure when it
// could not be written.
int ShowHelp(const char *help);
