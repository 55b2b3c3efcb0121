/*
 * Both build the path with vsnprintf; a negative result or a length of size or more means the path
 * was cut.
 */
#include "base/path_join.h"

#include <cstdarg>
#include <cstdio>

bool path_join(char *out, size_t size, const char *dir, const char *name) {
  return path_format(out, size, "%s/%s", dir, name);
}

bool path_format(char *out, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(out, size, format, args);
  va_end(args);
  return length >= 0 && (size_t)length < size;
}
