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

bool WriteStatusFile(const char *updateDir, const char *text) {
  char path[kPathBufferSize];
  // A path that does not fit is cut, as the buffer holds it.
  (void)path_join(path, sizeof(path), updateDir, "update.status");

  if (ensure_parent_dir(path) != 0) return false;

  // Read-write with truncation, as "wb+" opens, but never through a link
  // planted at the name: that would put the status into another file.
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  FILE *file = fdopen(fd, "wb+");
  if (!file) {
    close(fd);
    return false;
  }

  size_t length = strlen(text);
  bool written = fwrite(text, length, 1, file) == 1 || length == 0;
  // The application reads the status after a power cut too: the text is
  // written only once it is on the disk, and so is the file's name.
  if (fflush(file) != 0 || fsync(fd) != 0) written = false;
  // A close that cannot write the buffered bytes means the text did not
  // reach the file.
  if (fclose(file) != 0) written = false;
  return written && sync_parent_directory(path) == RESULT_OK;
}
