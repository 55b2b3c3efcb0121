#include "base/read_whole_file.h"

#include <fcntl.h>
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

int read_whole_file_at(int dir, const char *name, off_t maxSize, char **contents, size_t *length) {
  *contents = nullptr;
  *length = 0;
  // Without blocking: a FIFO planted at the name would otherwise hold the
  // caller until someone writes to it. It is refused below, as anything
  // but a regular file is.
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? READ_WHOLE_NOT_FILE : READ_WHOLE_OPEN;

  struct stat st;
  int step = READ_WHOLE_OK;
  char *buffer = nullptr;
  if (fstat(fd, &st) != 0) {
    step = READ_WHOLE_STAT;
  } else if (!S_ISREG(st.st_mode) || st.st_size > maxSize) {
    step = READ_WHOLE_NOT_FILE;
  } else if ((uintmax_t)st.st_size >= SIZE_MAX ||
             !(buffer = (char *)malloc((size_t)st.st_size + 1))) {
    errno = ENOMEM;
    step = READ_WHOLE_MEMORY;
  } else {
    // A file that ends before its size (cut while it was read) fails too.
    errno = EIO;
    if (!pread_exactly(fd, buffer, (size_t)st.st_size, 0)) {
      free(buffer);
      buffer = nullptr;
      step = READ_WHOLE_READ;
    }
  }
  int error = errno;
  close(fd);
  errno = error;
  if (buffer) {
    buffer[st.st_size] = '\0';
    *contents = buffer;
    *length = (size_t)st.st_size;
  }
  return step;
}
