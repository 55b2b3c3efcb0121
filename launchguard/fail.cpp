/*
 * Ends the run after a failure: prints a formatted message, or text with an error number's
 * meaning, to standard error, then exits with status 1.
 */
#include "fail.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void Fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  exit(1);
}

void FailWithError(const char *text, int error) {
  // Uses the error number passed in, not the current errno, which earlier calls may have changed.
  fprintf(stderr, "%s: %s\n", text, strerror(error));
  exit(1);
}
