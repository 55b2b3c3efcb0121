#include "base/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Says on standard error why the log stays closed: the log cannot.
static void RefuseLogFile(const char *name, const char *what) {
  fprintf(stderr, "updater: the log is %s, no log is written: %s\n", what, name);
}

// Opens the log file at the name relative to the directory open at dirFd
// (AT_FDCWD: the working directory) as fopen's "a" or "w" would, but never
// through a link planted at the name: that would put the log's lines into
// another file. None when that cannot be done.
// Nor is anything but a regular file taken for the log: a named pipe
// would hold the run up until someone read it, a device or a socket would
// take the lines elsewhere. It is refused before it is opened, and again
// after an open that never waits, for one that took the name meanwhile.
static FILE *OpenLogFile(int dirFd, const char *name, const char *shown, bool append) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    RefuseLogFile(shown, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
    return nullptr;
  }
  int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = openat(dirFd, name, flags, 0666);
  if (fd < 0) {
    if (errno == ELOOP) RefuseLogFile(shown, "a symbolic link");
    if (errno == ENXIO) RefuseLogFile(shown, "not a regular file");
    return nullptr;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
    RefuseLogFile(shown, "not a regular file");
    close(fd);
    return nullptr;
  }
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
  stream_ = OpenLogFile(AT_FDCWD, path, path, append);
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
  // It fits: both names were checked above.
  (void)path_format(path, sizeof(path), "%s/%s/%s", dir, below, name);
  stream_ = OpenLogFile(dirFd, name, path, append);
  close(dirFd);
}

// The capture of the calling thread, if it has one.
static thread_local RunLogCapture *threadCapture = nullptr;

void RunLog::CaptureThisThread(RunLogCapture *capture) { threadCapture = capture; }

// Appends the formatted line to the capture, within its bound.
static void CaptureLine(RunLogCapture *capture, const char *prefix, const char *format,
                        va_list args, const char *suffix) {
  va_list again;
  va_copy(again, args);
  int body = vsnprintf(nullptr, 0, format, again);
  va_end(again);
  size_t prefixLength = strlen(prefix), suffixLength = strlen(suffix);
  size_t needed = body < 0 ? 0 : prefixLength + (size_t)body + suffixLength;
  if (body < 0 || capture->length + needed + 1 > kRunLogCaptureLimit) {
    capture->truncated = true;
    return;
  }
  if (capture->length + needed + 1 > capture->capacity) {
    size_t capacity = capture->capacity ? capture->capacity : 256;
    while (capacity < capture->length + needed + 1) capacity *= 2;
    char *grown = (char *)realloc(capture->text, capacity);
    if (!grown) {
      capture->truncated = true;
      return;
    }
    capture->text = grown;
    capture->capacity = capacity;
  }
  char *at = capture->text + capture->length;
  memcpy(at, prefix, prefixLength);
  vsnprintf(at + prefixLength, (size_t)body + 1, format, args);
  memcpy(at + prefixLength + body, suffix, suffixLength + 1);
  capture->length += needed;
}

void RunLog::WriteLine(const char *prefix, const char *format, va_list args, const char *suffix) {
  if (threadCapture) {
    CaptureLine(threadCapture, prefix, format, args, suffix);
    return;
  }
  if (!stream_) return;
  fputs(prefix, stream_);
  vfprintf(stream_, format, args);
  fputs(suffix, stream_);
}

void RunLog::Write(const char *format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine("", format, args, "\n");
  va_end(args);
}

void RunLog::WriteWarning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine("*** Warning: ", format, args, "***\n");
  va_end(args);
}

void RunLog::WriteCaptured(const RunLogCapture &capture) {
  if (!stream_) return;
  if (capture.length > 0) fwrite(capture.text, 1, capture.length, stream_);
  if (capture.truncated) fputs("(more lines of this step were dropped)\n", stream_);
}

void FreeRunLogCapture(RunLogCapture *capture) {
  free(capture->text);
  *capture = RunLogCapture();
}

void RunLog::Flush() {
  if (stream_) fflush(stream_);
}

void RunLog::Close() {
  if (!stream_) return;
  fclose(stream_);
  stream_ = nullptr;
}
