// Loaded into the updater program through LD_PRELOAD by the fault
// injection and crash tests: it counts the program's file-system calls
// that touch chosen directories and makes the N-th of them fail, or kills
// the program just before it, so that every single failure and every
// crash point the program can meet is met once.
//
// Configuration, from the environment:
//   FAULT_DIRS=label=/abs/dir:label=/abs/dir   directories whose calls count
//                                              (the first that holds a path
//                                              names it in reports)
//   FAULT_CALLS=open,fopen,...                 groups that count (default all)
//   FAULT_AT=n                                 the n-th counted call fails
//                                              (1-based; absent or 0: none)
//   FAULT_STICKY=1                             every counted call from the
//                                              n-th on fails
//   FAULT_KILL=1                               only the calls that change the
//                                              disk count, and the n-th is
//                                              not made: the program kills
//                                              itself with SIGKILL instead
//   FAULT_SIGNAL=s                             with FAULT_KILL, the program
//                                              sends itself signal s there
//                                              instead, and the call is made
//                                              if the program lives on (the
//                                              signal blocked, handled or
//                                              ignored)
//   FAULT_ERRNO=e                              the error given (default EIO)
//   FAULT_COUNT_FILE=path                      gets the number of counted
//                                              calls when the program exits
//   FAULT_REPORT_FILE=path                     gets one line per failed call
//                                              (or the call killed at):
//                                              call, path, phase, and
//                                              "changes" or "reads"
//                                              (tab-separated)
//
// Groups: open (open, openat and their 64-bit names, openat2 made through
// syscall, and mkstemp on its template), fopen, read (read, pread, pread64, fread), write
// (write, pwrite, fwrite, copy_file_range), flush (fflush, fclose), seek
// (fseek, fseeko, ftell, ftello and their 64-bit names), rename (rename,
// renameat, and renameat2 as a function and through syscall), mkdir
// (mkdir, mkdirat), remove (remove, unlink, unlinkat, rmdir), chmod
// (chmod, fchmod, fchmodat, and fchown, which goes with them), stat (the stat family, fstatat
// included, with the names that a 64-bit time build on a 32-bit target imports), access, fallocate
// (posix_fallocate), truncate (ftruncate), sync (fsync, fdatasync, syncfs, and sync, which cannot
// fail and so counts only when killing), opendir (opendir, fdopendir), readdir, link (readlink,
// readlinkat, symlink, symlinkat, and link and linkat, which give a file a second name), chdir,
// lock (flock).
//
// The calls that change the disk: opens that create, truncate or open for
// writing (by their flags or mode text), the writes, renames, mkdirs,
// removals, mode changes, posix_fallocate, symlinks and second names,
// ftruncate, the syncs, and fflush and fclose of a stream with unwritten
// data.
//
// A path call counts when its path, made absolute against the current
// directory (or, for the calls that take one, against the directory
// descriptor), lies in one of the directories; a call on a descriptor, a
// stream or a directory stream counts when that was opened on such a path.
// The phase is the last line without a colon that the program wrote to a
// stream opened in one of the directories (its update log), so a failure
// can be told by what the program was doing ("EXECUTE ADD bin/tool").
//
// The walk of the C library's fts functions makes its calls inside the
// library, where no preloaded definition can reach them: the tree
// expansion of "rmrfdir" is not injected.
//
// The program's own large-file and 64-bit time macros would rename the
// declarations below; this file defines each name explicitly instead.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum Group {
  kOpen,
  kFopen,
  kRead,
  kWrite,
  kFlush,
  kSeek,
  kRename,
  kMkdir,
  kRemove,
  kChmod,
  kStat,
  kAccess,
  kFallocate,
  kTruncate,
  kSync,
  kOpendir,
  kReaddir,
  kLink,
  kChdir,
  kLock,
  kGroupCount
};

const char *const kGroupNames[kGroupCount] = {
    "open",  "fopen",   "read",    "write", "flush",  "seek",      "rename",
    "mkdir", "remove",  "chmod",   "stat",  "access", "fallocate", "truncate",
    "sync",  "opendir", "readdir", "link",  "chdir",  "lock"};

// Whether a call changes what is on the disk: only those count when the
// program is to be killed.
constexpr bool kChanges = true;
constexpr bool kLooks = false;

constexpr int kMaxDirs = 4;
constexpr int kMaxHandles = 64;
constexpr size_t kPathMax = 1024;

struct Dir {
  char label[32];
  char path[kPathMax];
  size_t length;
};

// A descriptor, stream or directory stream opened on a counted path.
struct Handle {
  const void *key;          // the stream pointers, or the descriptor plus one
  char path[kPathMax];      // as described in reports
  char absolute[kPathMax];  // for the calls relative to a directory descriptor
};

struct State {
  bool configured = false;
  Dir dirs[kMaxDirs];
  int dirCount = 0;
  bool groups[kGroupCount];
  long failAt = 0;
  bool sticky = false;
  bool kill = false;
  int signal = SIGKILL;
  int error = EIO;
  const char *countFile = nullptr;
  const char *reportFile = nullptr;
  long counted = 0;
  Handle handles[kMaxHandles];
  char phase[256] = "start";
};

State state;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// The next definition of a name in the search order: the C library's, or
// the sanitizer runtime's in an instrumented program.
void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

#define NEXT(name)                              \
  static decltype(&name) next_##name = nullptr; \
  if (!next_##name) next_##name = (decltype(&name))Next(#name)

// Reads the configuration once, under the lock.
void Configure() {
  if (state.configured) return;
  state.configured = true;
  const char *dirs = getenv("FAULT_DIRS");
  while (dirs && *dirs && state.dirCount < kMaxDirs) {
    const char *end = strchr(dirs, ':');
    size_t length = end ? (size_t)(end - dirs) : strlen(dirs);
    const char *equals = (const char *)memchr(dirs, '=', length);
    if (equals) {
      Dir &dir = state.dirs[state.dirCount++];
      snprintf(dir.label, sizeof(dir.label), "%.*s", (int)(equals - dirs), dirs);
      snprintf(dir.path, sizeof(dir.path), "%.*s", (int)(length - (equals + 1 - dirs)), equals + 1);
      dir.length = strlen(dir.path);
    }
    dirs = end ? end + 1 : nullptr;
  }
  const char *calls = getenv("FAULT_CALLS");
  for (int g = 0; g < kGroupCount; ++g) {
    if (!calls || !strcmp(calls, "all")) {
      state.groups[g] = true;
      continue;
    }
    // A whole word of the comma-separated list.
    size_t length = strlen(kGroupNames[g]);
    state.groups[g] = false;
    for (const char *at = strstr(calls, kGroupNames[g]); at; at = strstr(at + 1, kGroupNames[g])) {
      if ((at == calls || at[-1] == ',') && (at[length] == ',' || at[length] == '\0'))
        state.groups[g] = true;
    }
  }
  const char *failAt = getenv("FAULT_AT");
  state.failAt = failAt ? atol(failAt) : 0;
  state.sticky = getenv("FAULT_STICKY") != nullptr;
  state.kill = getenv("FAULT_KILL") != nullptr;
  const char *signal = getenv("FAULT_SIGNAL");
  if (signal) state.signal = atoi(signal);
  const char *error = getenv("FAULT_ERRNO");
  if (error) state.error = atoi(error);
  state.countFile = getenv("FAULT_COUNT_FILE");
  state.reportFile = getenv("FAULT_REPORT_FILE");
}

// The path made absolute against the current directory.
void Absolute(const char *path, char *out) {
  if (path[0] == '/') {
    snprintf(out, kPathMax, "%s", path);
    return;
  }
  char cwd[kPathMax];
  if (!getcwd(cwd, sizeof(cwd))) cwd[0] = '\0';
  snprintf(out, kPathMax, "%s/%s", cwd, path);
}

// The counted directory that holds the absolute path, or none.
const Dir *DirOf(const char *absolute) {
  for (int i = 0; i < state.dirCount; ++i) {
    const Dir &dir = state.dirs[i];
    if (strncmp(absolute, dir.path, dir.length) == 0 &&
        (absolute[dir.length] == '/' || absolute[dir.length] == '\0'))
      return &dir;
  }
  return nullptr;
}

// "label/rest" for a path in a counted directory, the path itself else.
void Describe(const char *absolute, char *out) {
  const Dir *dir = DirOf(absolute);
  if (dir)
    snprintf(out, kPathMax, "%s%s", dir->label, absolute + dir->length);
  else
    snprintf(out, kPathMax, "%s", absolute);
}

// Writes text to a file with the C library's own calls (not ours).
void AppendTo(const char *file, const char *text, bool truncate) {
  NEXT(open64);
  NEXT(write);
  NEXT(close);
  int fd = next_open64(file, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), 0644);
  if (fd < 0) return;
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = next_write(fd, text, length);
    if (n <= 0) break;
    text += n;
    length -= (size_t)n;
  }
  next_close(fd);
}

// Counts a call on the described path of a group; true when it must fail.
// When killing, the program ends here instead, before the call is made.
// Called with the lock held.
bool CountLocked(Group group, bool changes, const char *call, const char *description) {
  if (!state.groups[group] || (state.kill && !changes)) return false;
  ++state.counted;
  bool fail = state.failAt > 0 && (state.counted == state.failAt ||
                                   (state.sticky && !state.kill && state.counted > state.failAt));
  if (fail && state.reportFile) {
    char line[3 * kPathMax];
    snprintf(line, sizeof(line), "%s\t%s\t%s\t%s\n", call, description, state.phase,
             changes ? "changes" : "reads");
    AppendTo(state.reportFile, line, false);
  }
  if (fail && state.kill && state.signal != SIGKILL) {
    // As if the signal came just before the call: what the program does
    // with it decides whether the call is made.
    pthread_mutex_unlock(&lock);
    kill(getpid(), state.signal);
    pthread_mutex_lock(&lock);
    return false;
  }
  if (fail && state.kill) {
    // Every thread goes at once, as in a crash; nothing more reaches the
    // disk from this process.
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  return fail;
}

Handle *FindLocked(const void *key);
const void *FdKey(int fd);

// The path made absolute against the directory open at dirFd (AT_FDCWD:
// the current directory). Called with the lock held.
void AbsoluteAtLocked(int dirFd, const char *path, char *out) {
  if (path[0] == '/' || dirFd == AT_FDCWD) {
    Absolute(path, out);
    return;
  }
  Handle *handle = FindLocked(FdKey(dirFd));
  if (handle) {
    snprintf(out, kPathMax, "%s/%s", handle->absolute, path);
    return;
  }
  // A directory opened outside the counted ones: the system knows its
  // path. The C library's own call, not ours, which would take the lock.
  NEXT(readlink);
  char link[64], dir[kPathMax];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", dirFd);
  ssize_t length = next_readlink(link, dir, sizeof(dir) - 1);
  if (length < 0) length = 0;
  dir[length] = '\0';
  snprintf(out, kPathMax, "%s/%s", dir, path);
}

// A call on one or two paths, each relative to a directory descriptor.
bool FailAtCall(Group group, bool changes, const char *call, int dirFd, const char *path,
                int otherDirFd = AT_FDCWD, const char *other = nullptr) {
  if (!path) return false;
  pthread_mutex_lock(&lock);
  Configure();
  char absolute[kPathMax], description[3 * kPathMax];
  AbsoluteAtLocked(dirFd, path, absolute);
  bool inScope = DirOf(absolute) != nullptr;
  Describe(absolute, description);
  if (other) {
    char otherAbsolute[kPathMax], otherDescription[kPathMax];
    AbsoluteAtLocked(otherDirFd, other, otherAbsolute);
    inScope = inScope || DirOf(otherAbsolute) != nullptr;
    Describe(otherAbsolute, otherDescription);
    size_t used = strlen(description);
    snprintf(description + used, sizeof(description) - used, " -> %s", otherDescription);
  }
  bool fail = inScope && CountLocked(group, changes, call, description);
  pthread_mutex_unlock(&lock);
  return fail;
}

// A call on one or two paths.
bool FailPathCall(Group group, bool changes, const char *call, const char *path,
                  const char *other = nullptr) {
  return FailAtCall(group, changes, call, AT_FDCWD, path, AT_FDCWD, other);
}

Handle *FindLocked(const void *key) {
  for (Handle &handle : state.handles)
    if (handle.key == key) return &handle;
  return nullptr;
}

// A call on a descriptor, stream or directory stream.
bool FailHandleCall(Group group, bool changes, const char *call, const void *key) {
  pthread_mutex_lock(&lock);
  Configure();
  Handle *handle = FindLocked(key);
  bool fail = handle && CountLocked(group, changes, call, handle->path);
  pthread_mutex_unlock(&lock);
  return fail;
}

// Remembers a handle opened on a path, relative to a directory
// descriptor, when the path is counted.
void TrackAt(const void *key, int dirFd, const char *path) {
  if (!key || !path) return;
  pthread_mutex_lock(&lock);
  Configure();
  char absolute[kPathMax];
  AbsoluteAtLocked(dirFd, path, absolute);
  if (DirOf(absolute)) {
    Handle *slot = FindLocked(key);
    if (!slot) slot = FindLocked(nullptr);
    if (slot) {
      slot->key = key;
      Describe(absolute, slot->path);
      memcpy(slot->absolute, absolute, sizeof(slot->absolute));
    }
  }
  pthread_mutex_unlock(&lock);
}

// Remembers a handle opened on a path when the path is counted.
void Track(const void *key, const char *path) { TrackAt(key, AT_FDCWD, path); }

// A handle opened from another one (a stream on a descriptor).
void TrackAlias(const void *key, const void *from) {
  pthread_mutex_lock(&lock);
  Handle *source = FindLocked(from);
  if (key && source) {
    Handle *slot = FindLocked(nullptr);
    if (slot) {
      slot->key = key;
      memcpy(slot->path, source->path, sizeof(slot->path));
      memcpy(slot->absolute, source->absolute, sizeof(slot->absolute));
    }
  }
  pthread_mutex_unlock(&lock);
}

void Untrack(const void *key) {
  pthread_mutex_lock(&lock);
  Handle *handle = FindLocked(key);
  if (handle) handle->key = nullptr;
  pthread_mutex_unlock(&lock);
}

const void *FdKey(int fd) { return (const void *)((intptr_t)fd + 1); }

// Notes the line written to a tracked stream as the phase when it has no
// colon, with the counted directories written as their labels.
void NotePhase(FILE *stream, const char *format, va_list args) {
  pthread_mutex_lock(&lock);
  bool tracked = FindLocked(stream) != nullptr;
  pthread_mutex_unlock(&lock);
  if (!tracked) return;
  char text[kPathMax];
  vsnprintf(text, sizeof(text), format, args);
  if (strchr(text, ':') || text[0] == '\0') return;
  char phase[sizeof(state.phase)];
  size_t used = 0;
  for (const char *at = text; *at && used + 1 < sizeof(phase);) {
    const Dir *dir = nullptr;
    for (int i = 0; i < state.dirCount && !dir; ++i)
      if (!strncmp(at, state.dirs[i].path, state.dirs[i].length)) dir = &state.dirs[i];
    if (dir) {
      used += snprintf(phase + used, sizeof(phase) - used, "%s", dir->label);
      if (used >= sizeof(phase)) used = sizeof(phase) - 1;
      at += dir->length;
    } else {
      phase[used++] = *at++;
    }
  }
  phase[used] = '\0';
  pthread_mutex_lock(&lock);
  memcpy(state.phase, phase, sizeof(phase));
  pthread_mutex_unlock(&lock);
}

// Marks a stream as failed, as a failing read or write of the C library
// leaves it.
void SetStreamError(FILE *stream) { stream->_flags |= _IO_ERR_SEEN; }

__attribute__((destructor)) void WriteCount() {
  if (!state.countFile) return;
  char text[32];
  snprintf(text, sizeof(text), "%ld\n", state.counted);
  AppendTo(state.countFile, text, true);
}

int FailWith() {
  errno = state.error;
  return -1;
}

// Whether an open with these flags can change the file: it creates,
// truncates or opens for writing.
bool OpenChanges(long long flags) {
  // O_TMPFILE includes O_DIRECTORY: only all of its bits make one.
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE;
}

// The same for a stream's mode text.
bool FopenChanges(const char *mode) {
  return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'));
}

// Whether flushing or closing the stream writes: it holds unwritten data.
bool HasUnwrittenData(FILE *stream) { return __fpending(stream) > 0; }

}  // namespace

extern "C" {

// ---- descriptors ----

static int OpenCall(const char *call, int (*next)(const char *, int, ...), const char *path,
                    int flags, mode_t mode) {
  if (FailPathCall(kOpen, OpenChanges(flags), call, path)) return FailWith();
  int fd = next(path, flags, mode);
  if (fd >= 0) Track(FdKey(fd), path);
  return fd;
}

int open(const char *path, int flags, ...) {
  NEXT(open);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return OpenCall("open", next_open, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  NEXT(open64);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return OpenCall("open64", next_open64, path, flags, mode);
}

static int OpenAtCall(const char *call, int (*next)(int, const char *, int, ...), int dirFd,
                      const char *path, int flags, mode_t mode) {
  if (FailAtCall(kOpen, OpenChanges(flags), call, dirFd, path)) return FailWith();
  int fd = next(dirFd, path, flags, mode);
  if (fd >= 0) TrackAt(FdKey(fd), dirFd, path);
  return fd;
}

int openat(int dirFd, const char *path, int flags, ...) {
  NEXT(openat);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return OpenAtCall("openat", next_openat, dirFd, path, flags, mode);
}

int openat64(int dirFd, const char *path, int flags, ...) {
  NEXT(openat64);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return OpenAtCall("openat64", next_openat64, dirFd, path, flags, mode);
}

// The C library opens the file it makes inside, out of our reach: the
// template's directory is what counts, and the new file is tracked.
static int TemporaryCall(const char *call, int (*next)(char *), char *path) {
  if (FailPathCall(kOpen, kChanges, call, path)) return FailWith();
  int fd = next(path);
  if (fd >= 0) Track(FdKey(fd), path);
  return fd;
}

int mkstemp(char *path) {
  NEXT(mkstemp);
  return TemporaryCall("mkstemp", next_mkstemp, path);
}

int mkstemp64(char *path) {
  NEXT(mkstemp64);
  return TemporaryCall("mkstemp64", next_mkstemp64, path);
}

// Only openat2 and renameat2, which older C libraries have no function
// for, are counted; every other system call passes through with its six
// argument words, as the C library's own syscall takes them.
long syscall(long number, ...) {
  NEXT(syscall);
  va_list args;
  va_start(args, number);
  long a[6];
  for (long &word : a) word = va_arg(args, long);
  va_end(args);
  if (number == SYS_openat2 && a[1]) {
    // The flags are the first member of struct open_how, a 64-bit word.
    long long flags = 0;
    if (a[2]) memcpy(&flags, (const void *)a[2], sizeof(flags));
    if (FailAtCall(kOpen, OpenChanges(flags), "openat2", (int)a[0], (const char *)a[1]))
      return FailWith();
    long fd = next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (fd >= 0) TrackAt(FdKey((int)fd), (int)a[0], (const char *)a[1]);
    return fd;
  }
  if (number == SYS_renameat2 && a[1] && a[3]) {
    if (FailAtCall(kRename, kChanges, "renameat2", (int)a[0], (const char *)a[1], (int)a[2],
                   (const char *)a[3]))
      return FailWith();
  }
  return next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int close(int fd) {
  NEXT(close);
  Untrack(FdKey(fd));
  return next_close(fd);
}

int flock(int fd, int operation) {
  NEXT(flock);
  if (FailHandleCall(kLock, kLooks, "flock", FdKey(fd))) return FailWith();
  return next_flock(fd, operation);
}

ssize_t read(int fd, void *buffer, size_t size) {
  NEXT(read);
  if (FailHandleCall(kRead, kLooks, "read", FdKey(fd))) return FailWith();
  return next_read(fd, buffer, size);
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
  NEXT(pread);
  if (FailHandleCall(kRead, kLooks, "pread", FdKey(fd))) return FailWith();
  return next_pread(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset) {
  NEXT(pread64);
  if (FailHandleCall(kRead, kLooks, "pread64", FdKey(fd))) return FailWith();
  return next_pread64(fd, buffer, size, offset);
}

ssize_t write(int fd, const void *buffer, size_t size) {
  NEXT(write);
  if (FailHandleCall(kWrite, kChanges, "write", FdKey(fd))) return FailWith();
  return next_write(fd, buffer, size);
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset) {
  NEXT(pwrite);
  if (FailHandleCall(kWrite, kChanges, "pwrite", FdKey(fd))) return FailWith();
  return next_pwrite(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off64_t offset) {
  NEXT(pwrite64);
  if (FailHandleCall(kWrite, kChanges, "pwrite64", FdKey(fd))) return FailWith();
  return next_pwrite64(fd, buffer, size, offset);
}

// The kernel writes the data it copies into the destination: a write. It
// counts on the destination's descriptor, or on the source's when only
// that was opened in a counted directory.
ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t size,
                        unsigned flags) {
  NEXT(copy_file_range);
  pthread_mutex_lock(&lock);
  bool outCounted = FindLocked(FdKey(out)) != nullptr;
  pthread_mutex_unlock(&lock);
  if (FailHandleCall(kWrite, kChanges, "copy_file_range", FdKey(outCounted ? out : in)))
    return FailWith();
  return next_copy_file_range(in, inOffset, out, outOffset, size, flags);
}

int ftruncate(int fd, off_t length) {
  NEXT(ftruncate);
  if (FailHandleCall(kTruncate, kChanges, "ftruncate", FdKey(fd))) return FailWith();
  return next_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  NEXT(ftruncate64);
  if (FailHandleCall(kTruncate, kChanges, "ftruncate64", FdKey(fd))) return FailWith();
  return next_ftruncate64(fd, length);
}

static int FallocateCall(const char *call, int fd) {
  // posix_fallocate gives the error number instead of setting errno.
  return FailHandleCall(kFallocate, kChanges, call, FdKey(fd)) ? state.error : 0;
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  NEXT(posix_fallocate);
  int error = FallocateCall("posix_fallocate", fd);
  return error ? error : next_posix_fallocate(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  NEXT(posix_fallocate64);
  int error = FallocateCall("posix_fallocate64", fd);
  return error ? error : next_posix_fallocate64(fd, offset, length);
}

// ---- syncs ----

int fsync(int fd) {
  NEXT(fsync);
  if (FailHandleCall(kSync, kChanges, "fsync", FdKey(fd))) return FailWith();
  return next_fsync(fd);
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  if (FailHandleCall(kSync, kChanges, "fdatasync", FdKey(fd))) return FailWith();
  return next_fdatasync(fd);
}

int syncfs(int fd) {
  NEXT(syncfs);
  if (FailHandleCall(kSync, kChanges, "syncfs", FdKey(fd))) return FailWith();
  return next_syncfs(fd);
}

// It cannot fail, and it writes whatever is pending anywhere: it counts,
// as a call in every directory, only when the program is to be killed.
void sync(void) {
  NEXT(sync);
  pthread_mutex_lock(&lock);
  Configure();
  if (state.kill) (void)CountLocked(kSync, kChanges, "sync", "(all)");
  pthread_mutex_unlock(&lock);
  next_sync();
}

// ---- streams ----

FILE *fopen(const char *path, const char *mode) {
  NEXT(fopen);
  if (FailPathCall(kFopen, FopenChanges(mode), "fopen", path)) {
    errno = state.error;
    return nullptr;
  }
  FILE *stream = next_fopen(path, mode);
  Track(stream, path);
  if (stream) Track(FdKey(fileno(stream)), path);
  return stream;
}

FILE *fopen64(const char *path, const char *mode) {
  NEXT(fopen64);
  if (FailPathCall(kFopen, FopenChanges(mode), "fopen64", path)) {
    errno = state.error;
    return nullptr;
  }
  FILE *stream = next_fopen64(path, mode);
  Track(stream, path);
  if (stream) Track(FdKey(fileno(stream)), path);
  return stream;
}

FILE *fdopen(int fd, const char *mode) {
  NEXT(fdopen);
  FILE *stream = next_fdopen(fd, mode);
  TrackAlias(stream, FdKey(fd));
  return stream;
}

size_t fread(void *buffer, size_t size, size_t count, FILE *stream) {
  NEXT(fread);
  if (FailHandleCall(kRead, kLooks, "fread", stream)) {
    SetStreamError(stream);
    errno = state.error;
    return 0;
  }
  return next_fread(buffer, size, count, stream);
}

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *stream) {
  NEXT(fwrite);
  if (FailHandleCall(kWrite, kChanges, "fwrite", stream)) {
    SetStreamError(stream);
    errno = state.error;
    return 0;
  }
  return next_fwrite(buffer, size, count, stream);
}

int fflush(FILE *stream) {
  NEXT(fflush);
  if (stream && FailHandleCall(kFlush, HasUnwrittenData(stream), "fflush", stream)) {
    SetStreamError(stream);
    errno = state.error;
    return EOF;
  }
  return next_fflush(stream);
}

// The stream is closed either way, as the C library does when the last
// write of a close fails.
int fclose(FILE *stream) {
  NEXT(fclose);
  bool fail = FailHandleCall(kFlush, HasUnwrittenData(stream), "fclose", stream);
  // The stream's descriptor goes with it.
  Untrack(FdKey(fileno(stream)));
  Untrack(stream);
  int rv = next_fclose(stream);
  if (fail) {
    errno = state.error;
    return EOF;
  }
  return rv;
}

int fseek(FILE *stream, long offset, int whence) {
  NEXT(fseek);
  if (FailHandleCall(kSeek, kLooks, "fseek", stream)) return FailWith();
  return next_fseek(stream, offset, whence);
}

int fseeko(FILE *stream, off_t offset, int whence) {
  NEXT(fseeko);
  if (FailHandleCall(kSeek, kLooks, "fseeko", stream)) return FailWith();
  return next_fseeko(stream, offset, whence);
}

int fseeko64(FILE *stream, off64_t offset, int whence) {
  NEXT(fseeko64);
  if (FailHandleCall(kSeek, kLooks, "fseeko64", stream)) return FailWith();
  return next_fseeko64(stream, offset, whence);
}

long ftell(FILE *stream) {
  NEXT(ftell);
  if (FailHandleCall(kSeek, kLooks, "ftell", stream)) return FailWith();
  return next_ftell(stream);
}

off_t ftello(FILE *stream) {
  NEXT(ftello);
  if (FailHandleCall(kSeek, kLooks, "ftello", stream)) return FailWith();
  return next_ftello(stream);
}

off64_t ftello64(FILE *stream) {
  NEXT(ftello64);
  if (FailHandleCall(kSeek, kLooks, "ftello64", stream)) return FailWith();
  return next_ftello64(stream);
}

// Not a fault point: it tells the phase from the update log's lines.
int vfprintf(FILE *stream, const char *format, va_list args) {
  NEXT(vfprintf);
  va_list copy;
  va_copy(copy, args);
  NotePhase(stream, format, copy);
  va_end(copy);
  return next_vfprintf(stream, format, args);
}

// ---- paths ----

int rename(const char *from, const char *to) {
  NEXT(rename);
  if (FailPathCall(kRename, kChanges, "rename", from, to)) return FailWith();
  return next_rename(from, to);
}

int renameat(int fromDirFd, const char *from, int toDirFd, const char *to) {
  NEXT(renameat);
  if (FailAtCall(kRename, kChanges, "renameat", fromDirFd, from, toDirFd, to)) return FailWith();
  return next_renameat(fromDirFd, from, toDirFd, to);
}

int renameat2(int fromDirFd, const char *from, int toDirFd, const char *to, unsigned flags) {
  NEXT(renameat2);
  if (FailAtCall(kRename, kChanges, "renameat2", fromDirFd, from, toDirFd, to)) return FailWith();
  return next_renameat2(fromDirFd, from, toDirFd, to, flags);
}

int mkdir(const char *path, mode_t mode) {
  NEXT(mkdir);
  if (FailPathCall(kMkdir, kChanges, "mkdir", path)) return FailWith();
  return next_mkdir(path, mode);
}

int mkdirat(int dirFd, const char *path, mode_t mode) {
  NEXT(mkdirat);
  if (FailAtCall(kMkdir, kChanges, "mkdirat", dirFd, path)) return FailWith();
  return next_mkdirat(dirFd, path, mode);
}

int remove(const char *path) {
  NEXT(remove);
  if (FailPathCall(kRemove, kChanges, "remove", path)) return FailWith();
  return next_remove(path);
}

int unlink(const char *path) {
  NEXT(unlink);
  if (FailPathCall(kRemove, kChanges, "unlink", path)) return FailWith();
  return next_unlink(path);
}

int unlinkat(int dirFd, const char *path, int flags) {
  NEXT(unlinkat);
  if (FailAtCall(kRemove, kChanges, "unlinkat", dirFd, path)) return FailWith();
  return next_unlinkat(dirFd, path, flags);
}

int rmdir(const char *path) {
  NEXT(rmdir);
  if (FailPathCall(kRemove, kChanges, "rmdir", path)) return FailWith();
  return next_rmdir(path);
}

int chmod(const char *path, mode_t mode) {
  NEXT(chmod);
  if (FailPathCall(kChmod, kChanges, "chmod", path)) return FailWith();
  return next_chmod(path, mode);
}

int fchmodat(int dirFd, const char *path, mode_t mode, int flags) {
  NEXT(fchmodat);
  if (FailAtCall(kChmod, kChanges, "fchmodat", dirFd, path)) return FailWith();
  return next_fchmodat(dirFd, path, mode, flags);
}

int fchmod(int fd, mode_t mode) {
  NEXT(fchmod);
  if (FailHandleCall(kChmod, kChanges, "fchmod", FdKey(fd))) return FailWith();
  return next_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  NEXT(fchown);
  if (FailHandleCall(kChmod, kChanges, "fchown", FdKey(fd))) return FailWith();
  return next_fchown(fd, owner, group);
}

int access(const char *path, int how) {
  NEXT(access);
  if (FailPathCall(kAccess, kLooks, "access", path)) return FailWith();
  return next_access(path, how);
}

int chdir(const char *path) {
  NEXT(chdir);
  if (FailPathCall(kChdir, kLooks, "chdir", path)) return FailWith();
  return next_chdir(path);
}

ssize_t readlink(const char *path, char *buffer, size_t size) {
  NEXT(readlink);
  if (FailPathCall(kLink, kLooks, "readlink", path)) return FailWith();
  return next_readlink(path, buffer, size);
}

ssize_t readlinkat(int dirFd, const char *path, char *buffer, size_t size) {
  NEXT(readlinkat);
  if (FailAtCall(kLink, kLooks, "readlinkat", dirFd, path)) return FailWith();
  return next_readlinkat(dirFd, path, buffer, size);
}

int symlink(const char *target, const char *path) {
  NEXT(symlink);
  if (FailPathCall(kLink, kChanges, "symlink", path)) return FailWith();
  return next_symlink(target, path);
}

int symlinkat(const char *target, int dirFd, const char *path) {
  NEXT(symlinkat);
  if (FailAtCall(kLink, kChanges, "symlinkat", dirFd, path)) return FailWith();
  return next_symlinkat(target, dirFd, path);
}

int link(const char *from, const char *to) {
  NEXT(link);
  if (FailPathCall(kLink, kChanges, "link", from, to)) return FailWith();
  return next_link(from, to);
}

int linkat(int fromDirFd, const char *from, int toDirFd, const char *to, int flags) {
  NEXT(linkat);
  if (FailAtCall(kLink, kChanges, "linkat", fromDirFd, from, toDirFd, to)) return FailWith();
  return next_linkat(fromDirFd, from, toDirFd, to, flags);
}

// The status calls under every name a build may import; the status
// buffer is passed through untouched, so its layout does not matter here.
#define PATH_STAT(name)                                              \
  int name(const char *path, void *buffer) {                         \
    NEXT(name);                                                      \
    if (FailPathCall(kStat, kLooks, #name, path)) return FailWith(); \
    return next_##name(path, buffer);                                \
  }
#define FD_STAT(name)                                                       \
  int name(int fd, void *buffer) {                                          \
    NEXT(name);                                                             \
    if (FailHandleCall(kStat, kLooks, #name, FdKey(fd))) return FailWith(); \
    return next_##name(fd, buffer);                                         \
  }

#define AT_STAT(name)                                                     \
  int name(int dirFd, const char *path, void *buffer, int flags) {        \
    NEXT(name);                                                           \
    if (FailAtCall(kStat, kLooks, #name, dirFd, path)) return FailWith(); \
    return next_##name(dirFd, path, buffer, flags);                       \
  }

PATH_STAT(stat)
PATH_STAT(stat64)
PATH_STAT(lstat)
PATH_STAT(lstat64)
PATH_STAT(__stat64_time64)
PATH_STAT(__lstat64_time64)
FD_STAT(fstat)
FD_STAT(fstat64)
FD_STAT(__fstat64_time64)
AT_STAT(fstatat)
AT_STAT(fstatat64)
AT_STAT(__fstatat64_time64)

// ---- directory streams ----

void *opendir(const char *path) {
  NEXT(opendir);
  if (FailPathCall(kOpendir, kLooks, "opendir", path)) {
    errno = state.error;
    return nullptr;
  }
  void *dir = next_opendir(path);
  Track(dir, path);
  return dir;
}

// A directory stream on a descriptor takes the descriptor's path.
void *fdopendir(int fd) {
  NEXT(fdopendir);
  if (FailHandleCall(kOpendir, kLooks, "fdopendir", FdKey(fd))) {
    errno = state.error;
    return nullptr;
  }
  void *dir = next_fdopendir(fd);
  TrackAlias(dir, FdKey(fd));
  return dir;
}

int dirfd(void *dir);

// The stream's descriptor goes with it.
int closedir(void *dir) {
  NEXT(closedir);
  Untrack(FdKey(dirfd(dir)));
  Untrack(dir);
  return next_closedir(dir);
}

void *readdir(void *dir) {
  NEXT(readdir);
  if (FailHandleCall(kReaddir, kLooks, "readdir", dir)) {
    errno = state.error;
    return nullptr;
  }
  return next_readdir(dir);
}

void *readdir64(void *dir) {
  NEXT(readdir64);
  if (FailHandleCall(kReaddir, kLooks, "readdir64", dir)) {
    errno = state.error;
    return nullptr;
  }
  return next_readdir64(dir);
}

}  // extern "C"
