#include "base/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/limits.h"
#include "base/open_beneath.h"
#include "base/path_join.h"

static void CloseRunLogAtExit() { RunLog::Instance().Close(); }

RunLog &RunLog::Instance() {
  // A local static is initialised exactly once even when threads race for
  // it; the exit handler is registered as part of that initialisation.
  static RunLog &log = []() -> RunLog & {
    static RunLog created;
    atexit(CloseRunLogAtExit);
    return created;
  }();
  return log;
}

// Opens the log file at the name relative to the directory open at dirFd
// (AT_FDCWD: the working directory) as fopen's "a" or "w" would, but never
// through a link planted at the name: that would put the log's lines into
// another file. None when that cannot be done.
static FILE *OpenLogFile(int dirFd, const char *name, bool append) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = openat(dirFd, name, flags, 0666);
  if (fd < 0) return nullptr;
  FILE *stream = fdopen(fd, append ? "a" : "w");
  if (!stream) close(fd);
  return stream;
}

void RunLog::Open(const char *dir, const char *file, const char *alternate, bool append) {
  if (stream_) return;

  char path[kPathBufferSize];
  // A path that does not fit is cut, as the buffer holds it.
  (void)path_join(path, sizeof(path), dir, file);
  if (alternate && access(path, F_OK) != 0) (void)path_join(path, sizeof(path), dir, alternate);
  stream_ = OpenLogFile(AT_FDCWD, path, append);
}

void RunLog::OpenBelow(const char *dir, const char *below, const char *file, const char *alternate,
                       bool append) {
  if (stream_) return;

  // The folders are reached one by one, never by a path cut to the buffer:
  // a log whose path would not fit is refused, since a cut name could be
  // another file.
  char path[kPathBufferSize];
  if (!path_format(path, sizeof(path), "%s/%s/%s", dir, below, file)) return;
  if (alternate && !path_format(path, sizeof(path), "%s/%s/%s", dir, below, alternate)) return;

  // dir as it is named, then each folder of below, never through a link.
  int top = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  int dirFd;
  BeneathResult reached = open_dir_beneath(top, below, &dirFd);
  close(top);
  if (reached != BENEATH_OK) return;
  struct stat st;
  const char *name = alternate && fstatat(dirFd, file, &st, 0) != 0 ? alternate : file;
  stream_ = OpenLogFile(dirFd, name, append);
  close(dirFd);
}

void RunLog::Write(const char *format, ...) {
  if (!stream_) return;
  va_list args;
  va_start(args, format);
  vfprintf(stream_, format, args);
  va_end(args);
  fputc('\n', stream_);
}

void RunLog::WriteWarning(const char *format, ...) {
  if (!stream_) return;
  fputs("*** Warning: ", stream_);
  va_list args;
  va_start(args, format);
  vfprintf(stream_, format, args);
  va_end(args);
  fputs("***\n", stream_);
}

void RunLog::Flush() {
  if (stream_) fflush(stream_);
}

void RunLog::Close() {
  if (!stream_) return;
  fclose(stream_);
  stream_ = nullptr;
}
