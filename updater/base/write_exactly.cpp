/*
 * Loops over write until every byte is taken, retrying EINTR; a write of zero bytes counts as
 * failure, so the loop cannot spin.
 */
#include "base/write_exactly.h"

#include <unistd.h>

#include <cerrno>

bool write_exactly(int fd, const void *bytes, size_t length) {
  const char *next = static_cast<const char *>(bytes);
  while (length > 0) {
    ssize_t n = write(fd, next, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
