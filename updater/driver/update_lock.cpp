#include "driver/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "fileops/file_helpers.h"

// Mode of a new lock file (the process umask applies).
constexpr mode_t kLockFileMode = 0600;

// Opens the lock file without following a link, creating it (and the
// update directory) when missing. The descriptor, or -1 with errno set.
static int OpenLockFile(char *path) {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path, flags, kLockFileMode);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (ensure_parent_dir(path) != RESULT_OK) {
    errno = ENOENT;
    return -1;
  }
  return open(path, flags, kLockFileMode);
}

int TakeUpdateLock(const char *dir) {
  char path[kPathBufferSize];
  // A cut path could name another update's lock.
  int fd = -1;
  if (!path_join(path, sizeof(path), dir, "update.lock"))
    errno = ENAMETOOLONG;
  else
    fd = OpenLockFile(path);

  // The descriptor stays open, holding the lock, until the process ends.
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return RESULT_OK;

  int error = errno;
  if (fd >= 0) close(fd);
  if (fd >= 0 && error == EWOULDBLOCK) {
    fprintf(stderr, "updater: another update is running: %s, failed: %d\n", dir,
            RESULT_UPDATE_IN_PROGRESS);
    return RESULT_UPDATE_IN_PROGRESS;
  }
  fprintf(stderr, "updater: cannot lock the update: %s, err: %d, failed: %d\n", dir, error,
          RESULT_WRITE_FAILED);
  return RESULT_WRITE_FAILED;
}
