#include "base/read_whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool read_exactly(FILE *stream, void *buffer, uint64_t length) {
  unsigned char *bytes = (unsigned char *)buffer;
  uint64_t done = 0;
  while (done < length) {
    uint64_t ask = length - done;
    if (ask > kMaxSingleRead) ask = kMaxSingleRead;
    if (fread(bytes + done, 1, (size_t)ask, stream) != (size_t)ask) return false;
    done += ask;
  }
  return true;
}

bool pread_exactly(int fd, void *buffer, size_t length, off_t offset) {
  unsigned char *bytes = (unsigned char *)buffer;
  size_t done = 0;
  while (done < length) {
    size_t ask = length - done;
    if (ask > kMaxSingleRead) ask = kMaxSingleRead;
    ssize_t got = pread(fd, bytes + done, ask, offset + (off_t)done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += (size_t)got;
  }
  return true;
}

int read_whole_file(const char *path, char **contents, size_t *length) {
  *contents = nullptr;
  *length = 0;
  FILE *file = fopen(path, "rb");
  if (!file) return READ_WHOLE_OPEN;

  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    fclose(file);
    return READ_WHOLE_STAT;
  }

  // A size that does not fit in memory is an allocation failure.
  if (st.st_size < 0 || (uintmax_t)st.st_size >= SIZE_MAX) {
    fclose(file);
    return READ_WHOLE_MEMORY;
  }
  size_t size = (size_t)st.st_size;
  char *buffer = (char *)malloc(size + 1);
  if (!buffer) {
    fclose(file);
    return READ_WHOLE_MEMORY;
  }

  if (!read_exactly(file, buffer, size)) {
    free(buffer);
    fclose(file);
    return READ_WHOLE_READ;
  }
  buffer[size] = '\0';
  fclose(file);
  *contents = buffer;
  *length = size;
  return READ_WHOLE_OK;
}
