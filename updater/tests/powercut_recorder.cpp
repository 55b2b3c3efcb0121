// Loaded into the updater program through LD_PRELOAD by the power-cut
// test: it writes down, in order, every call that changes the disk below
// one directory, together with the whole content of each written file as
// the kernel holds it after the call, so that the test can rebuild what a
// power cut after any of those calls may leave behind.
//
// Configuration, from the environment:
//   POWERCUT_ROOT=/abs/dir    the directory whose changes are recorded
//   POWERCUT_RECORD=path      the record; the calls are appended to it
//
// The record is a sequence of entries, one for each call that succeeded:
// a name, then each field as " <length>:<bytes>", then a newline. Paths
// are relative to the root, "." for the root itself; modes are octal.
//   create PATH MODE      a new regular file
//   mkdir PATH MODE       a new directory
//   symlink PATH TARGET   a new symbolic link
//   link FROM TO          a second name TO of what is at FROM (a hard
//                         link; FROM is the link itself for a symbolic
//                         link unless the call followed it)
//   unlink PATH, rmdir PATH
//   rename FROM TO FLAGS  FLAGS as renameat2 takes them (decimal)
//   chmod PATH MODE
//   data PATH BYTES       the file's content after a call that may have
//                         changed it (a write, a flush, a close, a
//                         truncation), written only when it did change
//   fsync PATH, fdatasync PATH    of a file or a directory
//   syncfs PATH           of the root's file system
//   sync
//   unsupported CALL PATH a change the record cannot describe (a hard
//                         link into the root of a file outside it, whose
//                         content the record does not hold)
//   exit                  the program ended through exit
//
// Calls that only read (read, pread, pread64, fread, the stat family,
// readlink, readdir) change nothing and pass through unseen.
//
// Bytes that a stream still holds in its buffer are not on the disk and
// are not in the record; what the C library writes from inside its own
// functions (a buffer that fills up during a formatted print) shows up at
// the next flush, close or sync of the stream or its descriptor.
//
// The program's own large-file and 64-bit time macros would rename the
// declarations below; this file defines each name explicitly instead.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr size_t kPathMax = PATH_MAX;

struct Config {
  bool configured = false;
  char root[kPathMax];
  size_t rootLength = 0;
  dev_t rootDevice = 0;
  int recordFd = -1;
};

Config config;

// One lock around every recorded call and its entry, so that the record
// holds the calls of both threads in the order they took effect.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// Set while a recorded call runs, so that what the recorder and the C
// library call underneath pass straight through.
__thread int busy = 0;

void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

#define NEXT(name)                              \
  static decltype(&name) next_##name = nullptr; \
  if (!next_##name) next_##name = (decltype(&name))Next(#name)

// The last content written to the record for a file, by its inode.
struct Written {
  dev_t device;
  ino64_t inode;
  uint64_t hash;
  size_t size;
};

constexpr int kWrittenSlots = 1024;
Written written[kWrittenSlots];
int writtenUsed = 0;
int writtenNext = 0;

uint64_t Hash(const char *bytes, size_t size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ (unsigned char)bytes[i]) * 1099511628211ull;
  return hash;
}

// Reads the configuration once, under the lock.
void Configure() {
  if (config.configured) return;
  config.configured = true;
  const char *root = getenv("POWERCUT_ROOT");
  const char *record = getenv("POWERCUT_RECORD");
  if (!root || !record || !realpath(root, config.root)) return;
  config.rootLength = strlen(config.root);
  struct stat64 st;
  if (stat64(config.root, &st) == 0) config.rootDevice = st.st_dev;
  NEXT(open64);
  config.recordFd = next_open64(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void WriteAll(const char *bytes, size_t size) {
  NEXT(write);
  while (size > 0) {
    ssize_t n = next_write(config.recordFd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= (size_t)n;
  }
}

// One entry: the name and its fields, each given with its length.
void Record(const char *name, int count, const char *const *fields, const size_t *sizes) {
  if (config.recordFd < 0) return;
  size_t total = strlen(name) + 1;
  for (int i = 0; i < count; ++i) total += sizes[i] + 24;
  char *entry = (char *)malloc(total);
  if (!entry) return;
  size_t used = (size_t)snprintf(entry, total, "%s", name);
  for (int i = 0; i < count; ++i) {
    used += (size_t)snprintf(entry + used, total - used, " %zu:", sizes[i]);
    memcpy(entry + used, fields[i], sizes[i]);
    used += sizes[i];
  }
  entry[used++] = '\n';
  WriteAll(entry, used);
  free(entry);
}

void Record(const char *name, const char *a, const char *b = nullptr, const char *c = nullptr) {
  const char *fields[3] = {a, b, c};
  size_t sizes[3];
  int count = 0;
  for (; count < 3 && fields[count]; ++count) sizes[count] = strlen(fields[count]);
  Record(name, count, fields, sizes);
}

void RecordMode(const char *name, const char *path, mode_t mode) {
  char text[16];
  snprintf(text, sizeof(text), "%o", (unsigned)(mode & 07777));
  Record(name, path, text);
}

// The path below the root for an absolute path in canonical form, "." for
// the root itself; false when it lies elsewhere.
bool BelowRoot(const char *absolute, char *relative) {
  if (config.rootLength == 0 || strncmp(absolute, config.root, config.rootLength) != 0)
    return false;
  const char *rest = absolute + config.rootLength;
  if (*rest == '\0') {
    strcpy(relative, ".");
    return true;
  }
  if (*rest != '/') return false;
  snprintf(relative, kPathMax, "%s", rest + 1);
  return true;
}

// The path that a descriptor was opened on, as the kernel names it; false
// for a removed file.
bool PathOfFd(int fd, char *absolute) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, absolute, kPathMax - 1);
  if (n <= 0) return false;
  absolute[n] = '\0';
  static const char kDeleted[] = " (deleted)";
  size_t length = (size_t)n, tail = sizeof(kDeleted) - 1;
  return !(length > tail && strcmp(absolute + length - tail, kDeleted) == 0);
}

// The canonical absolute path of a name relative to a directory
// descriptor: the directory that holds it resolved, the last component
// kept, so that a link or a name that does not exist yet is named itself.
bool AbsoluteAt(int dirFd, const char *path, char *absolute) {
  if (!path || !*path) return false;
  char joined[kPathMax];
  if (path[0] == '/') {
    snprintf(joined, sizeof(joined), "%s", path);
  } else {
    char base[kPathMax];
    if (dirFd == AT_FDCWD) {
      if (!getcwd(base, sizeof(base))) return false;
    } else if (!PathOfFd(dirFd, base)) {
      return false;
    }
    snprintf(joined, sizeof(joined), "%s/%s", base, path);
  }
  size_t length = strlen(joined);
  while (length > 1 && joined[length - 1] == '/') joined[--length] = '\0';
  char *slash = strrchr(joined, '/');
  const char *name = slash + 1;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return realpath(joined, absolute) != nullptr;
  char parent[kPathMax];
  if (slash == joined)
    strcpy(parent, "/");
  else
    snprintf(parent, sizeof(parent), "%.*s", (int)(slash - joined), joined);
  char resolved[kPathMax];
  if (!realpath(parent, resolved)) return false;
  snprintf(absolute, kPathMax, "%s%s%s", resolved, strcmp(resolved, "/") ? "/" : "", name);
  return true;
}

bool RelativeAt(int dirFd, const char *path, char *relative, char *absolute) {
  return AbsoluteAt(dirFd, path, absolute) && BelowRoot(absolute, relative);
}

bool RelativeOfFd(int fd, char *relative) {
  char absolute[kPathMax];
  return PathOfFd(fd, absolute) && BelowRoot(absolute, relative);
}

Written *WrittenSlot(dev_t device, ino64_t inode) {
  for (int i = 0; i < writtenUsed; ++i)
    if (written[i].device == device && written[i].inode == inode) return &written[i];
  Written *slot;
  if (writtenUsed < kWrittenSlots) {
    slot = &written[writtenUsed++];
  } else {
    slot = &written[writtenNext];
    writtenNext = (writtenNext + 1) % kWrittenSlots;
  }
  slot->device = device;
  slot->inode = inode;
  slot->hash = Hash("", 0);
  slot->size = 0;
  return slot;
}

// A new file is empty: its content is known without an entry.
void NoteNewFile(int fd) {
  struct stat64 st;
  if (fstat64(fd, &st) != 0) return;
  Written *slot = WrittenSlot(st.st_dev, st.st_ino);
  slot->hash = Hash("", 0);
  slot->size = 0;
}

// Writes the file's whole content to the record when it differs from the
// content last written for it. The file is read through a descriptor of
// its own, as the program's may be open for writing only.
void CaptureFd(int fd) {
  char relative[kPathMax];
  if (!RelativeOfFd(fd, relative)) return;
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  NEXT(open64);
  NEXT(close);
  int reader = next_open64(link, O_RDONLY | O_CLOEXEC);
  if (reader < 0) return;
  struct stat64 st;
  if (fstat64(reader, &st) != 0 || !S_ISREG(st.st_mode)) {
    next_close(reader);
    return;
  }
  size_t size = (size_t)st.st_size;
  char *bytes = (char *)malloc(size + 1);
  size_t got = 0;
  while (bytes && got < size) {
    ssize_t n = pread64(reader, bytes + got, size - got, (off64_t)got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  next_close(reader);
  if (!bytes) return;
  Written *slot = WrittenSlot(st.st_dev, st.st_ino);
  uint64_t hash = Hash(bytes, got);
  if (slot->hash != hash || slot->size != got) {
    slot->hash = hash;
    slot->size = got;
    const char *fields[2] = {relative, bytes};
    size_t sizes[2] = {strlen(relative), got};
    Record("data", 2, fields, sizes);
  }
  free(bytes);
}

void CapturePath(const char *path) {
  NEXT(open64);
  NEXT(close);
  int fd = next_open64(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  CaptureFd(fd);
  next_close(fd);
}

bool OpenForWriting(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Holds the lock and keeps the calls made meanwhile out of the record;
// the caller's errno survives what the recorder does.
struct Recording {
  Recording() {
    ++busy;
    pthread_mutex_lock(&lock);
    Configure();
  }
  ~Recording() {
    int error = errno;
    pthread_mutex_unlock(&lock);
    --busy;
    errno = error;
  }
  // The errno of the recorded call, given back when the recording ends.
  void Keep() { error = errno; }
  int error = 0;
};

// What the call will change: the path below the root and whether there
// was something at that name before.
struct Target {
  bool inside = false;
  bool existed = false;
  bool isDir = false;
  char relative[kPathMax];
  char absolute[kPathMax];
};

Target TargetAt(int dirFd, const char *path) {
  Target target;
  target.inside = RelativeAt(dirFd, path, target.relative, target.absolute);
  struct stat64 st;
  if (target.inside && lstat64(target.absolute, &st) == 0) {
    target.existed = true;
    target.isDir = S_ISDIR(st.st_mode);
  }
  return target;
}

// After an open that succeeded: a new file, or a truncated one.
void AfterOpen(const Target &target, int fd, int flags) {
  if (fd < 0 || !target.inside) return;
  if ((flags & O_CREAT) && !target.existed) {
    struct stat64 st;
    if (fstat64(fd, &st) == 0) RecordMode("create", target.relative, st.st_mode);
    NoteNewFile(fd);
  } else if (flags & O_TRUNC) {
    CaptureFd(fd);
  }
}

bool ChangesDisk(int flags) {
  return (flags & (O_CREAT | O_TRUNC)) || (flags & O_ACCMODE) != O_RDONLY;
}

int OpenAt(int (*next)(int, const char *, int, ...), int dirFd, const char *path, int flags,
           mode_t mode) {
  if (busy || !ChangesDisk(flags)) return next(dirFd, path, flags, mode);
  Recording recording;
  Target target = TargetAt(dirFd, path);
  if (target.inside && (flags & O_TMPFILE) == O_TMPFILE) Record("unsupported", "O_TMPFILE", path);
  int fd = next(dirFd, path, flags, mode);
  recording.Keep();
  AfterOpen(target, fd, flags);
  errno = recording.error;
  return fd;
}

int OpenPath(int (*next)(const char *, int, ...), const char *path, int flags, mode_t mode) {
  if (busy || !ChangesDisk(flags)) return next(path, flags, mode);
  Recording recording;
  Target target = TargetAt(AT_FDCWD, path);
  int fd = next(path, flags, mode);
  recording.Keep();
  AfterOpen(target, fd, flags);
  errno = recording.error;
  return fd;
}

// The open flags of a stream mode ("w", "a+", "rb+", "wx", ...).
int StreamFlags(const char *mode) {
  int flags;
  switch (mode[0]) {
    case 'w':
      flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_CREAT | O_APPEND;
      break;
    default:
      flags = 0;
      break;
  }
  bool update = strchr(mode, '+') != nullptr;
  flags |= update ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  return flags;
}

FILE *OpenStream(FILE *(*next)(const char *, const char *), const char *path, const char *mode) {
  int flags = StreamFlags(mode);
  if (busy || !ChangesDisk(flags)) return next(path, mode);
  Recording recording;
  Target target = TargetAt(AT_FDCWD, path);
  FILE *stream = next(path, mode);
  recording.Keep();
  if (stream) AfterOpen(target, fileno(stream), flags);
  errno = recording.error;
  return stream;
}

// After a call that may have changed a file's content through fd.
void AfterWrite(int fd) {
  if (busy || fd < 0) return;
  int error = errno;
  {
    Recording recording;
    CaptureFd(fd);
  }
  errno = error;
}

// A new file named by a template that the call filled in.
int AfterTemplate(int fd, const char *path) {
  if (busy || fd < 0) return fd;
  Recording recording;
  char relative[kPathMax], absolute[kPathMax];
  if (RelativeAt(AT_FDCWD, path, relative, absolute)) {
    struct stat64 st;
    if (fstat64(fd, &st) == 0) RecordMode("create", relative, st.st_mode);
    NoteNewFile(fd);
  }
  return fd;
}

int Sync(const char *name, int (*next)(int), int fd) {
  if (busy) return next(fd);
  Recording recording;
  char relative[kPathMax];
  bool inside = RelativeOfFd(fd, relative);
  if (inside) CaptureFd(fd);
  int rv = next(fd);
  recording.Keep();
  if (rv == 0 && inside) Record(name, relative);
  errno = recording.error;
  return rv;
}

int Rename(int (*call)(int, const char *, int, const char *, unsigned), int fromDir,
           const char *from, int toDir, const char *to, unsigned flags) {
  if (busy) return call(fromDir, from, toDir, to, flags);
  Recording recording;
  Target source = TargetAt(fromDir, from);
  Target destination = TargetAt(toDir, to);
  int rv = call(fromDir, from, toDir, to, flags);
  recording.Keep();
  if (rv == 0 && source.inside && destination.inside) {
    char text[16];
    snprintf(text, sizeof(text), "%u", flags);
    Record("rename", source.relative, destination.relative, text);
  } else if (rv == 0 && (source.inside || destination.inside)) {
    Record("unsupported", "rename", source.inside ? source.relative : destination.relative);
  }
  errno = recording.error;
  return rv;
}

int RenameNext(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  NEXT(renameat2);
  return next_renameat2(fromDir, from, toDir, to, flags);
}

int RenameSyscall(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  NEXT(syscall);
  return (int)next_syscall(SYS_renameat2, (long)fromDir, (long)from, (long)toDir, (long)to,
                           (long)flags, 0L);
}

// unlink, rmdir, remove: what the call removed, by what stood there.
int Remove(int dirFd, const char *path, int (*call)(int, const char *, int), int flags) {
  if (busy) return call(dirFd, path, flags);
  Recording recording;
  Target target = TargetAt(dirFd, path);
  int rv = call(dirFd, path, flags);
  recording.Keep();
  if (rv == 0 && target.inside) Record(target.isDir ? "rmdir" : "unlink", target.relative);
  errno = recording.error;
  return rv;
}

int UnlinkatNext(int dirFd, const char *path, int flags) {
  NEXT(unlinkat);
  return next_unlinkat(dirFd, path, flags);
}

int RemoveNext(int, const char *path, int) {
  NEXT(remove);
  return next_remove(path);
}

int UnlinkNext(int, const char *path, int) {
  NEXT(unlink);
  return next_unlink(path);
}

int RmdirNext(int, const char *path, int) {
  NEXT(rmdir);
  return next_rmdir(path);
}

int MakeDir(int dirFd, const char *path, int (*call)(int, const char *, mode_t), mode_t mode) {
  if (busy) return call(dirFd, path, mode);
  Recording recording;
  Target target = TargetAt(dirFd, path);
  int rv = call(dirFd, path, mode);
  recording.Keep();
  struct stat64 st;
  if (rv == 0 && target.inside && lstat64(target.absolute, &st) == 0)
    RecordMode("mkdir", target.relative, st.st_mode);
  errno = recording.error;
  return rv;
}

int MkdiratNext(int dirFd, const char *path, mode_t mode) {
  NEXT(mkdirat);
  return next_mkdirat(dirFd, path, mode);
}

int MkdirNext(int, const char *path, mode_t mode) {
  NEXT(mkdir);
  return next_mkdir(path, mode);
}

int MakeLink(const char *target, int dirFd, const char *path,
             int (*call)(const char *, int, const char *)) {
  if (busy) return call(target, dirFd, path);
  Recording recording;
  Target made = TargetAt(dirFd, path);
  int rv = call(target, dirFd, path);
  recording.Keep();
  if (rv == 0 && made.inside) Record("symlink", made.relative, target);
  errno = recording.error;
  return rv;
}

int SymlinkatNext(const char *target, int dirFd, const char *path) {
  NEXT(symlinkat);
  return next_symlinkat(target, dirFd, path);
}

int SymlinkNext(const char *target, int, const char *path) {
  NEXT(symlink);
  return next_symlink(target, path);
}

// A mode change of a named object; its new mode is read back.
void AfterChmod(int rv, const Target &target) {
  struct stat64 st;
  if (rv == 0 && target.inside && lstat64(target.absolute, &st) == 0)
    RecordMode("chmod", target.relative, st.st_mode);
}

// The file a hard link is made of, as link and linkat name it: the
// descriptor's own file for an empty path with AT_EMPTY_PATH; the last
// component followed with AT_SYMLINK_FOLLOW (a "/proc/self/fd/N" path
// too); else the name itself, a symbolic link as a link.
Target LinkSource(int dirFd, const char *path, int flags) {
  Target source;
  if ((flags & AT_EMPTY_PATH) && path && !*path) {
    source.inside = RelativeOfFd(dirFd, source.relative);
    return source;
  }
  if (!(flags & AT_SYMLINK_FOLLOW)) return TargetAt(dirFd, path);
  char named[kPathMax];
  source.inside = AbsoluteAt(dirFd, path, named) && realpath(named, source.absolute) &&
                  BelowRoot(source.absolute, source.relative);
  return source;
}

// A second name of a file: recorded when the file has a name below the
// root, whose content the record follows; a file from elsewhere brings
// content the record does not hold.
int HardLink(int fromDir, const char *from, int toDir, const char *to, int flags) {
  NEXT(linkat);
  if (busy) return next_linkat(fromDir, from, toDir, to, flags);
  Recording recording;
  Target source = LinkSource(fromDir, from, flags);
  Target made = TargetAt(toDir, to);
  int rv = next_linkat(fromDir, from, toDir, to, flags);
  recording.Keep();
  if (rv == 0 && made.inside) {
    if (source.inside)
      Record("link", source.relative, made.relative);
    else
      Record("unsupported", "link", made.relative);
  }
  errno = recording.error;
  return rv;
}

__attribute__((destructor)) void RecordExit() {
  pthread_mutex_lock(&lock);
  Configure();
  Record("exit", nullptr);
  pthread_mutex_unlock(&lock);
}

}  // namespace

extern "C" {

// ---- opening and creating ----

int open(const char *path, int flags, ...) {
  NEXT(open);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return OpenPath(next_open, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  NEXT(open64);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return OpenPath(next_open64, path, flags, mode);
}

int openat(int dirFd, const char *path, int flags, ...) {
  NEXT(openat);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return OpenAt(next_openat, dirFd, path, flags, mode);
}

int openat64(int dirFd, const char *path, int flags, ...) {
  NEXT(openat64);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return OpenAt(next_openat64, dirFd, path, flags, mode);
}

int creat(const char *path, mode_t mode) {
  NEXT(open);
  return OpenPath(next_open, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode) {
  NEXT(open64);
  return OpenPath(next_open64, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

FILE *fopen(const char *path, const char *mode) {
  NEXT(fopen);
  return OpenStream(next_fopen, path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  NEXT(fopen64);
  return OpenStream(next_fopen64, path, mode);
}

int mkstemp(char *path) {
  NEXT(mkstemp);
  return AfterTemplate(next_mkstemp(path), path);
}

int mkstemp64(char *path) {
  NEXT(mkstemp64);
  return AfterTemplate(next_mkstemp64(path), path);
}

int mkostemp(char *path, int flags) {
  NEXT(mkostemp);
  return AfterTemplate(next_mkostemp(path, flags), path);
}

int mkostemp64(char *path, int flags) {
  NEXT(mkostemp64);
  return AfterTemplate(next_mkostemp64(path, flags), path);
}

// openat2 and renameat2 made through syscall are recorded; every other
// system call passes through with its six argument words, as the C
// library's own syscall takes them.
long syscall(long number, ...) {
  NEXT(syscall);
  va_list args;
  va_start(args, number);
  long a[6];
  for (long &word : a) word = va_arg(args, long);
  va_end(args);
  if (!busy && number == SYS_openat2 && a[1] && a[2]) {
    int flags = (int)((const struct open_how *)a[2])->flags;
    if (ChangesDisk(flags)) {
      Recording recording;
      Target target = TargetAt((int)a[0], (const char *)a[1]);
      long fd = next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
      recording.Keep();
      AfterOpen(target, (int)fd, flags);
      errno = recording.error;
      return fd;
    }
  }
  if (!busy && number == SYS_renameat2)
    return Rename(RenameSyscall, (int)a[0], (const char *)a[1], (int)a[2], (const char *)a[3],
                  (unsigned)a[4]);
  return next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// ---- content ----

ssize_t write(int fd, const void *buffer, size_t count) {
  NEXT(write);
  ssize_t rv = next_write(fd, buffer, count);
  if (rv > 0) AfterWrite(fd);
  return rv;
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  NEXT(pwrite);
  ssize_t rv = next_pwrite(fd, buffer, count, offset);
  if (rv > 0) AfterWrite(fd);
  return rv;
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset) {
  NEXT(pwrite64);
  ssize_t rv = next_pwrite64(fd, buffer, count, offset);
  if (rv > 0) AfterWrite(fd);
  return rv;
}

ssize_t writev(int fd, const struct iovec *vector, int count) {
  NEXT(writev);
  ssize_t rv = next_writev(fd, vector, count);
  if (rv > 0) AfterWrite(fd);
  return rv;
}

ssize_t pwritev(int fd, const struct iovec *vector, int count, off_t offset) {
  NEXT(pwritev);
  ssize_t rv = next_pwritev(fd, vector, count, offset);
  if (rv > 0) AfterWrite(fd);
  return rv;
}

ssize_t pwritev64(int fd, const struct iovec *vector, int count, off64_t offset) {
  NEXT(pwritev64);
  ssize_t rv = next_pwritev64(fd, vector, count, offset);
  if (rv > 0) AfterWrite(fd);
  return rv;
}

ssize_t sendfile(int out, int in, off_t *offset, size_t count) {
  NEXT(sendfile);
  ssize_t rv = next_sendfile(out, in, offset, count);
  if (rv > 0) AfterWrite(out);
  return rv;
}

ssize_t sendfile64(int out, int in, off64_t *offset, size_t count) {
  NEXT(sendfile64);
  ssize_t rv = next_sendfile64(out, in, offset, count);
  if (rv > 0) AfterWrite(out);
  return rv;
}

ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t count,
                        unsigned flags) {
  NEXT(copy_file_range);
  ssize_t rv = next_copy_file_range(in, inOffset, out, outOffset, count, flags);
  if (rv > 0) AfterWrite(out);
  return rv;
}

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *stream) {
  NEXT(fwrite);
  size_t rv = next_fwrite(buffer, size, count, stream);
  AfterWrite(fileno(stream));
  return rv;
}

int fflush(FILE *stream) {
  NEXT(fflush);
  int rv = next_fflush(stream);
  if (stream) AfterWrite(fileno(stream));
  return rv;
}

int ftruncate(int fd, off_t length) {
  NEXT(ftruncate);
  int rv = next_ftruncate(fd, length);
  if (rv == 0) AfterWrite(fd);
  return rv;
}

int ftruncate64(int fd, off64_t length) {
  NEXT(ftruncate64);
  int rv = next_ftruncate64(fd, length);
  if (rv == 0) AfterWrite(fd);
  return rv;
}

static int AfterTruncate(int rv, const char *path) {
  if (rv != 0 || busy) return rv;
  int error = errno;
  {
    Recording recording;
    CapturePath(path);
  }
  errno = error;
  return rv;
}

int truncate(const char *path, off_t length) {
  NEXT(truncate);
  return AfterTruncate(next_truncate(path, length), path);
}

int truncate64(const char *path, off64_t length) {
  NEXT(truncate64);
  return AfterTruncate(next_truncate64(path, length), path);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  NEXT(posix_fallocate);
  int rv = next_posix_fallocate(fd, offset, length);
  if (rv == 0) AfterWrite(fd);
  return rv;
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  NEXT(posix_fallocate64);
  int rv = next_posix_fallocate64(fd, offset, length);
  if (rv == 0) AfterWrite(fd);
  return rv;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  NEXT(fallocate);
  int rv = next_fallocate(fd, mode, offset, length);
  if (rv == 0) AfterWrite(fd);
  return rv;
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  NEXT(fallocate64);
  int rv = next_fallocate64(fd, mode, offset, length);
  if (rv == 0) AfterWrite(fd);
  return rv;
}

// A descriptor open for writing is read once more before it goes: the
// last bytes may have reached the file without a call seen here.
int close(int fd) {
  NEXT(close);
  if (!busy && fd >= 0 && OpenForWriting(fd)) {
    Recording recording;
    CaptureFd(fd);
  }
  return next_close(fd);
}

// The stream's buffer is written by the close itself: the file is read
// through a second descriptor on it, after the close.
int fclose(FILE *stream) {
  NEXT(fclose);
  NEXT(close);
  int fd = busy ? -1 : fileno(stream);
  int copy = fd >= 0 && OpenForWriting(fd) ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  int rv = next_fclose(stream);
  if (copy >= 0) {
    int error = errno;
    {
      Recording recording;
      CaptureFd(copy);
      next_close(copy);
    }
    errno = error;
  }
  return rv;
}

// The stream's old file is closed inside the C library: what its buffer
// still held is not seen here.
static FILE *Reopen(FILE *(*next)(const char *, const char *, FILE *), const char *path,
                    const char *mode, FILE *stream) {
  if (!busy && fileno(stream) >= 0) AfterWrite(fileno(stream));
  int flags = StreamFlags(mode);
  if (busy || !path || !ChangesDisk(flags)) return next(path, mode, stream);
  Recording recording;
  Target target = TargetAt(AT_FDCWD, path);
  FILE *reopened = next(path, mode, stream);
  recording.Keep();
  if (reopened) AfterOpen(target, fileno(reopened), flags);
  errno = recording.error;
  return reopened;
}

FILE *freopen(const char *path, const char *mode, FILE *stream) {
  NEXT(freopen);
  return Reopen(next_freopen, path, mode, stream);
}

FILE *freopen64(const char *path, const char *mode, FILE *stream) {
  NEXT(freopen64);
  return Reopen(next_freopen64, path, mode, stream);
}

// ---- syncs ----

int fsync(int fd) {
  NEXT(fsync);
  return Sync("fsync", next_fsync, fd);
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  return Sync("fdatasync", next_fdatasync, fd);
}

// A sync of the root's file system through any descriptor on it.
int syncfs(int fd) {
  NEXT(syncfs);
  if (busy) return next_syncfs(fd);
  Recording recording;
  struct stat64 st;
  bool same = config.rootLength > 0 && fstat64(fd, &st) == 0 && st.st_dev == config.rootDevice;
  int rv = next_syncfs(fd);
  recording.Keep();
  if (rv == 0 && same) Record("syncfs", ".");
  errno = recording.error;
  return rv;
}

void sync(void) {
  NEXT(sync);
  if (busy) return next_sync();
  Recording recording;
  next_sync();
  Record("sync", nullptr);
}

// ---- names ----

int rename(const char *from, const char *to) {
  NEXT(rename);
  if (busy) return next_rename(from, to);
  return Rename(RenameNext, AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
  NEXT(renameat);
  if (busy) return next_renameat(fromDir, from, toDir, to);
  return Rename(RenameNext, fromDir, from, toDir, to, 0);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  return Rename(RenameNext, fromDir, from, toDir, to, flags);
}

int unlink(const char *path) { return Remove(AT_FDCWD, path, UnlinkNext, 0); }

int unlinkat(int dirFd, const char *path, int flags) {
  return Remove(dirFd, path, UnlinkatNext, flags);
}

int rmdir(const char *path) { return Remove(AT_FDCWD, path, RmdirNext, 0); }

int remove(const char *path) { return Remove(AT_FDCWD, path, RemoveNext, 0); }

int mkdir(const char *path, mode_t mode) { return MakeDir(AT_FDCWD, path, MkdirNext, mode); }

int mkdirat(int dirFd, const char *path, mode_t mode) {
  return MakeDir(dirFd, path, MkdiratNext, mode);
}

int symlink(const char *target, const char *path) {
  return MakeLink(target, AT_FDCWD, path, SymlinkNext);
}

int symlinkat(const char *target, int dirFd, const char *path) {
  return MakeLink(target, dirFd, path, SymlinkatNext);
}

// link does not follow a symbolic link at from, as linkat without flags.
int link(const char *from, const char *to) { return HardLink(AT_FDCWD, from, AT_FDCWD, to, 0); }

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  return HardLink(fromDir, from, toDir, to, flags);
}

// ---- modes ----

int chmod(const char *path, mode_t mode) {
  NEXT(chmod);
  if (busy) return next_chmod(path, mode);
  Recording recording;
  Target target = TargetAt(AT_FDCWD, path);
  int rv = next_chmod(path, mode);
  recording.Keep();
  AfterChmod(rv, target);
  errno = recording.error;
  return rv;
}

int fchmodat(int dirFd, const char *path, mode_t mode, int flags) {
  NEXT(fchmodat);
  if (busy) return next_fchmodat(dirFd, path, mode, flags);
  Recording recording;
  Target target = TargetAt(dirFd, path);
  int rv = next_fchmodat(dirFd, path, mode, flags);
  recording.Keep();
  AfterChmod(rv, target);
  errno = recording.error;
  return rv;
}

int fchmod(int fd, mode_t mode) {
  NEXT(fchmod);
  if (busy) return next_fchmod(fd, mode);
  Recording recording;
  int rv = next_fchmod(fd, mode);
  recording.Keep();
  char relative[kPathMax];
  struct stat64 st;
  if (rv == 0 && RelativeOfFd(fd, relative) && fstat64(fd, &st) == 0)
    RecordMode("chmod", relative, st.st_mode);
  errno = recording.error;
  return rv;
}

}  // extern "C"
