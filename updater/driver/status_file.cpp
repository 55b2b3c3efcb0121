#include "driver/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "base/write_exactly.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"

// Notes the folder above a folder that ensure_parent_dir made: its new
// entry must reach the disk too.
static void NoteMadeDir(const char *dir, void *made) {
  note_parent_directory(static_cast<DirectorySet *>(made), dir);
}

// Logs the step of the status file's write that failed; false.
static bool StatusWriteFailed(const char *step, const char *path, int error) {
  RunLog::Instance().Write("WriteStatusFile: failed to %s the status file: %s, err: %d", step, path,
                           error);
  return false;
}

// Writes the text into a new file at the working name and syncs it. The
// working name is made fresh: a leftover of an interrupted write (a file,
// a link) goes first, and the new file is never a link's target. False,
// with nothing left at the working name that this call made, when any
// step fails.
static bool WriteWorkingFile(const char *working, const char *path, const char *text) {
  (void)unlink(working);
  int fd = open(working, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return StatusWriteFailed("create", working, errno);
  // The application may read the status as another user than the
  // updater's: the new file keeps the old one's mode, and its owner where
  // the updater may give it. Best effort: the text matters more.
  struct stat old;
  if (lstat(path, &old) == 0 && S_ISREG(old.st_mode)) {
    if (geteuid() == 0) (void)fchown(fd, old.st_uid, old.st_gid);
    (void)fchmod(fd, old.st_mode & 07777);
  }
  // The application reads the status after a power cut too: the text must
  // be on the disk before its name takes the place of the old one.
  bool written = write_exactly(fd, text, strlen(text)) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return true;
  (void)unlink(working);
  return StatusWriteFailed("write", working, error);
}

bool WriteStatusFile(const char *updateDir, const char *text) {
  char path[kPathBufferSize], working[kPathBufferSize];
  // A cut name could be another file, which the clearing of the working
  // name would remove; the working name is the longer of the two.
  if (!path_join(path, sizeof(path), updateDir, "update.status") ||
      !path_join(working, sizeof(working), updateDir, "update.status.new"))
    return false;

  DirectorySet made;
  if (ensure_parent_dir_noting(path, NoteMadeDir, &made) != 0) {
    free_directory_set(&made);
    return false;
  }

  // The rename puts the whole new text in place of the whole old one in
  // one step: whenever the run stops, the status file holds one or the
  // other. It replaces a link planted at the status file's name itself,
  // never what the link points to.
  bool replaced = WriteWorkingFile(working, path, text);
  if (replaced && rename(working, path) != 0) {
    replaced = StatusWriteFailed("rename", working, errno);
    (void)unlink(working);
  }

  // The new name must reach the disk too; so must the folders made for
  // it, even though the text is in place without them.
  bool synced = sync_directories(&made, false) == RESULT_OK;
  free_directory_set(&made);
  return replaced && synced && sync_parent_directory(path) == RESULT_OK;
}
