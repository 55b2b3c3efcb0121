#include "fileops/working_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"

// The working directory's path under the apply-to directory; false (errno
// ENAMETOOLONG) when it would not fit: a cut path could name another
// directory.
static bool working_dir_path(const char *applyToDir, char (&path)[kPathBufferSize]) {
  if (!path_join(path, sizeof(path), applyToDir, "updating")) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

int open_working_dir(const char *applyToDir, int otherResult, int *result) {
  char path[kPathBufferSize];
  int fd = working_dir_path(applyToDir, path)
               ? open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
               : -1;
  if (fd >= 0) {
    *result = RESULT_OK;
    return fd;
  }
  // A link with O_NOFOLLOW gives ELOOP, or ENOTDIR together with
  // O_DIRECTORY; anything else but a directory gives ENOTDIR.
  int error = errno;
  if (error == ELOOP || error == ENOTDIR) {
    RunLog::Instance().Write(
        "open_working_dir: working directory is a link or not a directory: %s, err: %d", path,
        error);
    *result = RESULT_BAD_WORKING_DIR;
  } else {
    *result = otherResult;
  }
  errno = error;
  return -1;
}

void remove_working_file(const char *applyToDir, const char *name) {
  char path[kPathBufferSize];
  if (!working_dir_path(applyToDir, path)) return;
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  (void)unlinkat(dir, name, 0);
  close(dir);
}
