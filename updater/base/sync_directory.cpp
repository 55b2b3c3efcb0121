/*
 * Finds the directory that holds a path and fsyncs it, so that a file created, renamed or removed
 * there is on the disk; failures come back as errno values, not logged.
 */
#include "base/sync_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/limits.h"

void parent_directory_of(const char *path, char *dir) {
  const char *slash = strrchr(path, '/');
  if (!slash) {
    strcpy(dir, ".");
    return;
  }
  // A slash at the start keeps the root: "/a" gives length 1 and so "/", while "d/a" gives "d".
  size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= kPathBufferSize) length = kPathBufferSize - 1;
  memcpy(dir, path, length);
  dir[length] = '\0';
}

int fsync_directory(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

int fsync_parent_directory(const char *path) {
  char dir[kPathBufferSize];
  parent_directory_of(path, dir);
  return fsync_directory(dir);
}
