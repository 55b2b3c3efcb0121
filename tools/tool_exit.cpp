/*
 * Prints a tool's usage errors and help text, and returns the exit status the tool ends with.
 */
#include "tool_exit.h"

#include <cstdarg>
#include <cstdio>

int UsageError(const char *program, const char *usage, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", program);
  vfprintf(stderr, format, args);
  va_end(args);
  if (usage)
    fprintf(stderr, "\n%s", usage);
  else
    fprintf(stderr, "\nTry '%s -h' for help.\n", program);
  return kExitUsage;
}

int ShowHelp(const char *help) {
  fputs(help, stdout);
  // The flush makes a failed write of the help show in the exit status.
  return fflush(stdout) == 0 ? kExitOk : kExitFailure;
}
