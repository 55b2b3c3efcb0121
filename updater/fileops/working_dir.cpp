#include "fileops/working_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"

// Opens the working directory under the apply-to directory, whose path
// goes to path, never through a link. -1 with errno set; ENAMETOOLONG when
// the path would not fit: a cut path could name another directory.
static int open_working_dir_at(const char *applyToDir, char (&path)[kPathBufferSize]) {
  if (!path_join(path, sizeof(path), applyToDir, "updating")) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int open_working_dir(const char *applyToDir, int otherResult, int *result) {
  char path[kPathBufferSize];
  int fd = open_working_dir_at(applyToDir, path);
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
    // A caller for whom the failure is none (no working directory is no
    // journal) hears nothing of it.
    if (otherResult != RESULT_OK)
      RunLog::Instance().Write(
          "open_working_dir: failed to open the working directory: %s, err: %d", path, error);
    *result = otherResult;
  }
  errno = error;
  return -1;
}

void remove_working_file(const char *applyToDir, const char *name) {
  char path[kPathBufferSize];
  int dir = open_working_dir_at(applyToDir, path);
  if (dir < 0) return;
  (void)unlinkat(dir, name, 0);
  close(dir);
}
