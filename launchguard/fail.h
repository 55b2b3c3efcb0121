// Ending the run after a failure or a refusal: one message on standard
// error, then exit status 1.
#pragma once

// Writes the printf-style message to standard error and exits with status 1.
[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "text: <error text>\n" the way perror does, for the saved error
// number, and exits with status 1.
[[noreturn]] void FailWithError(const char *text, int error);
