#include "driver/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"

// Notes the folder above a folder that ensure_parent_dir made: its new
// entry must reach the disk too.
static void NoteMadeDir(const char *dir, void *made) {
  note_parent_directory(static_cast<DirectorySet *>(made), dir);
}

bool WriteStatusFile(const char *updateDir, const char *text) {
  char path[kPathBufferSize];
  // A path that does not fit is cut, as the buffer holds it.
  (void)path_join(path, sizeof(path), updateDir, "update.status");

  DirectorySet made;
  if (ensure_parent_dir_noting(path, NoteMadeDir, &made) != 0) {
    free_directory_set(&made);
    return false;
  }

  // Read-write with truncation, as "wb+" opens, but never through a link
  // planted at the name: that would put the status into another file.
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE *file = fd >= 0 ? fdopen(fd, "wb+") : nullptr;
  if (!file) {
    if (fd >= 0) close(fd);
    free_directory_set(&made);
    return false;
  }

  size_t length = strlen(text);
  bool written = fwrite(text, length, 1, file) == 1 || length == 0;
  // The application reads the status after a power cut too: the text
  // counts as written only once it is on the disk, and so does the file's
  // name.
  if (fflush(file) != 0 || fsync(fd) != 0) written = false;
  // A close that cannot write the buffered bytes means the text did not
  // reach the file.
  if (fclose(file) != 0) written = false;
  // The text is in the file even when the folders above cannot be synced.
  bool synced = sync_directories(&made, false) == RESULT_OK;
  free_directory_set(&made);
  return written && synced && sync_parent_directory(path) == RESULT_OK;
}
