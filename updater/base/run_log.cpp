#include "base/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "base/limits.h"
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

void RunLog::Open(const char *dir, const char *file, const char *alternate, bool append) {
  if (stream_) return;

  char path[kPathBufferSize];
  // A path that does not fit is cut, as the buffer holds it.
  (void)path_join(path, sizeof(path), dir, file);
  if (alternate && access(path, F_OK) != 0) (void)path_join(path, sizeof(path), dir, alternate);

  // As fopen's "a" or "w" would, but never through a link planted at the
  // name: that would put the log's lines into another file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = open(path, flags, 0666);
  if (fd < 0) return;
  stream_ = fdopen(fd, append ? "a" : "w");
  if (!stream_) close(fd);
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
