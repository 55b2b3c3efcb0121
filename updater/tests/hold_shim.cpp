// Loaded into the updater program through LD_PRELOAD by the lock tests:
// the program stops just before it first opens a chosen file, and goes on
// only when the test lets it, so that a test can hold a run at a known
// point of its work (a background update or a replace request waits for
// no process) while it starts another.
//
// Configuration, from the environment:
//   HOLD_PATH=/abs/file   the file whose first opening holds the program
//                         (open, open64, fopen, fopen64; the path exactly
//                         as the program passes it)
//   HOLD_PIPE=/abs/fifo   a named pipe: the held program opens it for
//                         reading, which returns once the test has opened
//                         it for writing (so the test knows the program is
//                         held), and reads it until the test closes it
//
// The program's own large-file and 64-bit time macros would rename the
// declarations below; this file defines each name explicitly instead.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> held{false};

void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

// Holds the calling thread when path is the chosen file, the first time.
void HoldBefore(const char *path) {
  const char *hold = getenv("HOLD_PATH");
  const char *pipe = getenv("HOLD_PIPE");
  if (!hold || !pipe || !path || strcmp(path, hold) != 0 || held.exchange(true)) return;
  int saved = errno;
  static auto next = (int (*)(const char *, int, ...))Next("open");
  int fd = next(pipe, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "hold_shim: cannot open %s\n", pipe);
    _exit(98);
  }
  char buffer[64];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof(buffer));
  } while (n > 0 || (n < 0 && errno == EINTR));
  close(fd);
  errno = saved;
}

mode_t ModeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  static auto next = (int (*)(const char *, int, ...))Next("open");
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  HoldBefore(path);
  return next(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  static auto next = (int (*)(const char *, int, ...))Next("open64");
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  HoldBefore(path);
  return next(path, flags, mode);
}

FILE *fopen(const char *path, const char *mode) {
  static auto next = (FILE * (*)(const char *, const char *)) Next("fopen");
  HoldBefore(path);
  return next(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  static auto next = (FILE * (*)(const char *, const char *)) Next("fopen64");
  HoldBefore(path);
  return next(path, mode);
}

}  // extern "C"
