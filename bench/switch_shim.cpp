// Loaded into the updater program through LD_PRELOAD by apply_update_bench,
// alone or beside nosync_shim: it notes when the program first and last
// changed the installation tree, so that the bench can tell how long an
// update leaves the installation part old, part new (its "switch").
//
// A change is a successful call that makes, removes, renames, links or
// alters an entry at a path below the tree, but neither in the tree's
// working folder "updating" nor in the update directory: rename,
// renameat, renameat2 (either side counts), link, linkat (the new name),
// unlink, unlinkat, remove, mkdir, mkdirat, rmdir, symlink, symlinkat,
// chmod, fchmod, fchmodat, chown, lchown, fchown, fchownat, truncate,
// ftruncate; open, openat, creat, fopen (and their 64-bit names) and
// openat2 through syscall with O_CREAT, O_TRUNC or write access; mkstemp
// and mkostemp (and theirs), and renameat2 through syscall. The close
// (close, fclose) of a descriptor opened for writing counts too when it
// stands for such a path: a file written where it stands changes until
// its last write, and its close follows that. The tree's own folder is
// left out: the bench removes it before a full update, which makes it
// first thing.
//
// Paths are resolved as the kernel saw them: a relative one against the
// working directory (getcwd) or the directory descriptor's path (from
// /proc/self/fd), a descriptor by its link there; "." and ".." are then
// taken by name. The updater follows no links below the tree, so no link
// there is looked through.
//
// Configuration, from the environment, read once at load:
//   SWITCH_TREE=path        the installation: absolute, without links
//   SWITCH_UPDATE_DIR=path  the update directory, likewise (may be unset)
//   SWITCH_TIMES_FILE=path  gets, when the program exits, the line
//                           "first <ns> last <ns> cleanup <ns>" in
//                           CLOCK_MONOTONIC nanoseconds, or "none" when
//                           nothing changed
//
// The removal of a backup (a name ending in ".koru-backup", or anything
// below one) changes no version: the installation is the new one, with
// old copies beside it, once the last file is in place. Such removals
// count only for "cleanup", the last change of any kind.
//
// The calls are defined under their C library names: the 64-bit file
// offset macros, which would rename open to open64 and so on, are left
// out, and the 64-bit names are defined beside the plain ones. Fortified
// inline versions of open would clash with these definitions.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

char tree[PATH_MAX];        // empty: the shim notes nothing
char workingDir[PATH_MAX];  // tree + "/updating"
char updateDir[PATH_MAX];
char timesFile[PATH_MAX];

// CLOCK_MONOTONIC nanoseconds of the first and the last change; 0 until
// one is made. The updater's worker threads change the tree side by side.
int64_t firstChange, lastChange, lastCleanup;

// How each descriptor below kMarkedDescriptors was opened: set by every
// open seen here and taken by the descriptor's close, so that closing one
// not opened for writing costs no look-up. A descriptor made by a call
// not seen here (dup, opendir) carries the mark of the last one of its
// number that was seen closed, which is kNotWriting: only a descriptor
// opened for writing and closed unseen (by a C library routine) leaves a
// mark that a later descriptor of its number could wrongly carry.
enum OpenMark : unsigned char {
  kNotWriting,       // not opened for writing, or not by a call seen here
  kOpenedElsewhere,  // for writing, outside the watched paths: the close
                     // looks where the file stands now
  kOpenedWatched,    // for writing, on a watched path
};
constexpr int kMarkedDescriptors = 4096;
unsigned char openMarks[kMarkedDescriptors];

void CopySetting(const char *name, char *to) {
  const char *value = getenv(name);
  if (value && strlen(value) < PATH_MAX) strcpy(to, value);
}

__attribute__((constructor)) void ReadSettings() {
  CopySetting("SWITCH_TREE", tree);
  CopySetting("SWITCH_UPDATE_DIR", updateDir);
  CopySetting("SWITCH_TIMES_FILE", timesFile);
  size_t length = strlen(tree);
  while (length > 1 && tree[length - 1] == '/') tree[--length] = '\0';
  if (snprintf(workingDir, sizeof(workingDir), "%s/updating", tree) >= (int)sizeof(workingDir))
    tree[0] = '\0';
}

__attribute__((destructor)) void WriteTimes() {
  if (!timesFile[0]) return;
  FILE *file = fopen(timesFile, "w");
  if (!file) return;
  int64_t first = __atomic_load_n(&firstChange, __ATOMIC_RELAXED);
  int64_t last = __atomic_load_n(&lastChange, __ATOMIC_RELAXED);
  int64_t cleanup = __atomic_load_n(&lastCleanup, __ATOMIC_RELAXED);
  if (cleanup < last) cleanup = last;
  if (first == 0)
    fprintf(file, "none\n");
  else
    fprintf(file, "first %lld last %lld cleanup %lld\n", (long long)first, (long long)last,
            (long long)cleanup);
  fclose(file);
}

int64_t Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Raises the time to at, whichever thread comes first.
void RaiseTo(int64_t *time, int64_t at) {
  int64_t seen = __atomic_load_n(time, __ATOMIC_RELAXED);
  while (at > seen &&
         !__atomic_compare_exchange_n(time, &seen, at, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// A removal of a backup: a change of no version.
void NoteCleanup() {
  int64_t at = Now();
  if (__atomic_load_n(&firstChange, __ATOMIC_RELAXED) != 0) RaiseTo(&lastCleanup, at);
}

void NoteChange() {
  int64_t at = Now();
  int64_t first = __atomic_load_n(&firstChange, __ATOMIC_RELAXED);
  while ((first == 0 || at < first) &&
         !__atomic_compare_exchange_n(&firstChange, &first, at, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  RaiseTo(&lastChange, at);
}

// True when the path is the folder or lies below it.
bool Within(const char *path, const char *folder) {
  size_t length = strlen(folder);
  return length > 0 && strncmp(path, folder, length) == 0 &&
         (path[length] == '\0' || path[length] == '/');
}

// Drops empty and "." components and takes ".." back one, in place, from
// an absolute path.
void Normalize(char *path) {
  size_t length = 0;
  const char *in = path;
  while (*in) {
    while (*in == '/') ++in;
    if (!*in) break;
    const char *end = strchrnul(in, '/');
    size_t size = (size_t)(end - in);
    if (size == 1 && in[0] == '.') {
    } else if (size == 2 && in[0] == '.' && in[1] == '.') {
      while (length > 0 && path[length - 1] != '/') --length;
      if (length > 0) --length;
    } else {
      path[length++] = '/';
      memmove(path + length, in, size);
      length += size;
    }
    in = end;
  }
  if (length == 0) path[length++] = '/';
  path[length] = '\0';
}

// The path that the descriptor stands for, into path; false when it is
// not known.
bool DescriptorPath(int fd, char *path) {
  char link[32];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t size = readlink(link, path, PATH_MAX - 1);
  if (size <= 0) return false;
  path[size] = '\0';
  return path[0] == '/';
}

// The absolute path that the call's path names from the directory
// descriptor (AT_FDCWD: the working directory), into resolved; an empty
// path names the descriptor itself. False when it cannot be told.
bool Resolve(int dirfd, const char *path, char *resolved) {
  if (!path) return false;
  char base[PATH_MAX];
  if (path[0] == '/') {
    base[0] = '\0';
  } else if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof(base))) return false;
  } else if (!DescriptorPath(dirfd, base)) {
    return false;
  }
  if (snprintf(resolved, PATH_MAX, "%s/%s", base, path) >= PATH_MAX) return false;
  Normalize(resolved);
  return true;
}

// True for a resolved path below the tree, outside its working folder
// and the update directory.
bool Counted(const char *resolved) {
  return Within(resolved, tree) && strcmp(resolved, tree) != 0 && !Within(resolved, workingDir) &&
         !Within(resolved, updateDir);
}

// True when the call's path is one whose changes count. errno is kept:
// the caller sees the call's own.
bool Watched(int dirfd, const char *path) {
  if (!tree[0]) return false;
  int saved = errno;
  char resolved[PATH_MAX];
  bool watched = Resolve(dirfd, path, resolved) && Counted(resolved);
  errno = saved;
  return watched;
}

// True when the descriptor stands for a watched path; errno is kept.
bool WatchedDescriptor(int fd) {
  if (!tree[0]) return false;
  int saved = errno;
  char path[PATH_MAX];
  bool watched = DescriptorPath(fd, path) && Counted(path);
  errno = saved;
  return watched;
}

void MarkOpen(int fd, OpenMark mark) {
  if (fd >= 0 && fd < kMarkedDescriptors) __atomic_store_n(&openMarks[fd], mark, __ATOMIC_RELAXED);
}

// True for a descriptor open for writing on a watched path, asked before
// its close; its mark goes. A descriptor beyond the marks is asked for
// its flags.
bool ClosingWatched(int fd) {
  if (!tree[0] || fd < 0) return false;
  if (fd < kMarkedDescriptors) {
    unsigned char mark = __atomic_exchange_n(&openMarks[fd], kNotWriting, __ATOMIC_RELAXED);
    return mark == kOpenedWatched || (mark == kOpenedElsewhere && WatchedDescriptor(fd));
  }
  int saved = errno;
  int flags = fcntl(fd, F_GETFL);
  errno = saved;
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY && WatchedDescriptor(fd);
}

// Notes the change when the call succeeded and one of its paths is
// watched; passes the call's result on.
int AfterCall(int result, int dirfd, const char *path) {
  if (result == 0 && Watched(dirfd, path)) NoteChange();
  return result;
}

// As AfterCall, for a removal: one of a backup only cleans up.
int AfterRemoval(int result, int dirfd, const char *path) {
  if (result != 0 || !tree[0]) return result;
  int saved = errno;
  char resolved[PATH_MAX];
  if (Resolve(dirfd, path, resolved) && Counted(resolved)) {
    if (strstr(resolved, ".koru-backup"))
      NoteCleanup();
    else
      NoteChange();
  }
  errno = saved;
  return result;
}

int AfterCall2(int result, int oldDirfd, const char *oldPath, int newDirfd, const char *newPath) {
  if (result == 0 && (Watched(newDirfd, newPath) || Watched(oldDirfd, oldPath))) NoteChange();
  return result;
}

bool OpensForChange(int flags) {
  return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_ACCMODE) != O_RDONLY;
}

bool ModeWrites(const char *mode) { return mode && strpbrk(mode, "wa+") != nullptr; }

// Notes an open for writing of a watched path and marks the descriptor;
// passes the open's result on.
long AfterOpen(long fd, int dirfd, const char *path, bool writing) {
  if (fd < 0) return fd;
  OpenMark mark = kNotWriting;
  if (writing) {
    mark = Watched(dirfd, path) ? kOpenedWatched : kOpenedElsewhere;
    if (mark == kOpenedWatched) NoteChange();
  }
  MarkOpen((int)fd, mark);
  return fd;
}

// The mode argument of an open that makes a file; 0 for the others.
#define OPEN_MODE(flags, mode)                                        \
  do {                                                                \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
      va_list arguments;                                              \
      va_start(arguments, flags);                                     \
      mode = (mode_t)va_arg(arguments, int);                          \
      va_end(arguments);                                              \
    }                                                                 \
  } while (0)

// The C library's definition of the call.
template <typename Function>
Function *Next(const char *name) {
  return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  static auto real = Next<int(const char *, int, ...)>("open");
  return (int)AfterOpen(real(path, flags, mode), AT_FDCWD, path, OpensForChange(flags));
}

extern "C" int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  static auto real = Next<int(const char *, int, ...)>("open64");
  return (int)AfterOpen(real(path, flags, mode), AT_FDCWD, path, OpensForChange(flags));
}

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  static auto real = Next<int(int, const char *, int, ...)>("openat");
  return (int)AfterOpen(real(dirfd, path, flags, mode), dirfd, path, OpensForChange(flags));
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  static auto real = Next<int(int, const char *, int, ...)>("openat64");
  return (int)AfterOpen(real(dirfd, path, flags, mode), dirfd, path, OpensForChange(flags));
}

extern "C" int creat(const char *path, mode_t mode) {
  static auto real = Next<int(const char *, mode_t)>("creat");
  return (int)AfterOpen(real(path, mode), AT_FDCWD, path, true);
}

extern "C" int creat64(const char *path, mode_t mode) {
  static auto real = Next<int(const char *, mode_t)>("creat64");
  return (int)AfterOpen(real(path, mode), AT_FDCWD, path, true);
}

extern "C" FILE *fopen(const char *path, const char *mode) {
  static auto real = Next<FILE *(const char *, const char *)>("fopen");
  FILE *stream = real(path, mode);
  if (stream) AfterOpen(fileno(stream), AT_FDCWD, path, ModeWrites(mode));
  return stream;
}

extern "C" FILE *fopen64(const char *path, const char *mode) {
  static auto real = Next<FILE *(const char *, const char *)>("fopen64");
  FILE *stream = real(path, mode);
  if (stream) AfterOpen(fileno(stream), AT_FDCWD, path, ModeWrites(mode));
  return stream;
}

extern "C" int close(int fd) {
  static auto real = Next<int(int)>("close");
  bool watched = ClosingWatched(fd);
  int result = real(fd);
  if (result == 0 && watched) NoteChange();
  return result;
}

extern "C" int fclose(FILE *stream) {
  static auto real = Next<int(FILE *)>("fclose");
  bool watched = stream && ClosingWatched(fileno(stream));
  int result = real(stream);
  if (result == 0 && watched) NoteChange();
  return result;
}

// The updater reaches openat2 through syscall, the C library having no
// wrapper for it; renameat2 may come that way too. The arguments are
// passed on as the six words that the kernel takes, whichever of them the
// call has.
extern "C" long syscall(long number, ...) noexcept {
  long words[6];
  va_list arguments;
  va_start(arguments, number);
  for (long &word : words) word = va_arg(arguments, long);
  va_end(arguments);
  // Resolved without a guarded static: a guard that waits calls syscall.
  static long (*real)(long, ...);
  long (*next)(long, ...) = __atomic_load_n(&real, __ATOMIC_RELAXED);
  if (!next) {
    next = Next<long(long, ...)>("syscall");
    __atomic_store_n(&real, next, __ATOMIC_RELAXED);
  }
  long result = next(number, words[0], words[1], words[2], words[3], words[4], words[5]);
  const char *path = reinterpret_cast<const char *>(words[1]);
  if (number == SYS_renameat2)
    return AfterCall2((int)result, (int)words[0], path, (int)words[2],
                      reinterpret_cast<const char *>(words[3]));
  if (number != SYS_openat2) return result;
  const struct open_how *how = reinterpret_cast<const struct open_how *>(words[2]);
  return AfterOpen(result, (int)words[0], path, how && OpensForChange((int)how->flags));
}

extern "C" int mkstemp(char *path) {
  static auto real = Next<int(char *)>("mkstemp");
  return (int)AfterOpen(real(path), AT_FDCWD, path, true);
}

extern "C" int mkstemp64(char *path) {
  static auto real = Next<int(char *)>("mkstemp64");
  return (int)AfterOpen(real(path), AT_FDCWD, path, true);
}

extern "C" int mkostemp(char *path, int flags) {
  static auto real = Next<int(char *, int)>("mkostemp");
  return (int)AfterOpen(real(path, flags), AT_FDCWD, path, true);
}

extern "C" int mkostemp64(char *path, int flags) {
  static auto real = Next<int(char *, int)>("mkostemp64");
  return (int)AfterOpen(real(path, flags), AT_FDCWD, path, true);
}

extern "C" int rename(const char *oldPath, const char *newPath) noexcept {
  static auto real = Next<int(const char *, const char *)>("rename");
  return AfterCall2(real(oldPath, newPath), AT_FDCWD, oldPath, AT_FDCWD, newPath);
}

extern "C" int renameat(int oldDirfd, const char *oldPath, int newDirfd,
                        const char *newPath) noexcept {
  static auto real = Next<int(int, const char *, int, const char *)>("renameat");
  return AfterCall2(real(oldDirfd, oldPath, newDirfd, newPath), oldDirfd, oldPath, newDirfd,
                    newPath);
}

extern "C" int renameat2(int oldDirfd, const char *oldPath, int newDirfd, const char *newPath,
                         unsigned int flags) noexcept {
  static auto real = Next<int(int, const char *, int, const char *, unsigned)>("renameat2");
  return AfterCall2(real(oldDirfd, oldPath, newDirfd, newPath, flags), oldDirfd, oldPath, newDirfd,
                    newPath);
}

// Only the new name is a change; the old one is merely looked at.
extern "C" int link(const char *oldPath, const char *newPath) noexcept {
  static auto real = Next<int(const char *, const char *)>("link");
  return AfterCall(real(oldPath, newPath), AT_FDCWD, newPath);
}

extern "C" int linkat(int oldDirfd, const char *oldPath, int newDirfd, const char *newPath,
                      int flags) noexcept {
  static auto real = Next<int(int, const char *, int, const char *, int)>("linkat");
  return AfterCall(real(oldDirfd, oldPath, newDirfd, newPath, flags), newDirfd, newPath);
}

extern "C" int unlink(const char *path) noexcept {
  static auto real = Next<int(const char *)>("unlink");
  return AfterRemoval(real(path), AT_FDCWD, path);
}

extern "C" int unlinkat(int dirfd, const char *path, int flags) noexcept {
  static auto real = Next<int(int, const char *, int)>("unlinkat");
  return AfterRemoval(real(dirfd, path, flags), dirfd, path);
}

extern "C" int remove(const char *path) noexcept {
  static auto real = Next<int(const char *)>("remove");
  return AfterRemoval(real(path), AT_FDCWD, path);
}

extern "C" int mkdir(const char *path, mode_t mode) noexcept {
  static auto real = Next<int(const char *, mode_t)>("mkdir");
  return AfterCall(real(path, mode), AT_FDCWD, path);
}

extern "C" int mkdirat(int dirfd, const char *path, mode_t mode) noexcept {
  static auto real = Next<int(int, const char *, mode_t)>("mkdirat");
  return AfterCall(real(dirfd, path, mode), dirfd, path);
}

extern "C" int rmdir(const char *path) noexcept {
  static auto real = Next<int(const char *)>("rmdir");
  return AfterRemoval(real(path), AT_FDCWD, path);
}

extern "C" int symlink(const char *target, const char *path) noexcept {
  static auto real = Next<int(const char *, const char *)>("symlink");
  return AfterCall(real(target, path), AT_FDCWD, path);
}

extern "C" int symlinkat(const char *target, int dirfd, const char *path) noexcept {
  static auto real = Next<int(const char *, int, const char *)>("symlinkat");
  return AfterCall(real(target, dirfd, path), dirfd, path);
}

extern "C" int chmod(const char *path, mode_t mode) noexcept {
  static auto real = Next<int(const char *, mode_t)>("chmod");
  return AfterCall(real(path, mode), AT_FDCWD, path);
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  static auto real = Next<int(int, mode_t)>("fchmod");
  int result = real(fd, mode);
  if (result == 0 && WatchedDescriptor(fd)) NoteChange();
  return result;
}

extern "C" int fchmodat(int dirfd, const char *path, mode_t mode, int flags) noexcept {
  static auto real = Next<int(int, const char *, mode_t, int)>("fchmodat");
  return AfterCall(real(dirfd, path, mode, flags), dirfd, path);
}

extern "C" int chown(const char *path, uid_t owner, gid_t group) noexcept {
  static auto real = Next<int(const char *, uid_t, gid_t)>("chown");
  return AfterCall(real(path, owner, group), AT_FDCWD, path);
}

extern "C" int lchown(const char *path, uid_t owner, gid_t group) noexcept {
  static auto real = Next<int(const char *, uid_t, gid_t)>("lchown");
  return AfterCall(real(path, owner, group), AT_FDCWD, path);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept {
  static auto real = Next<int(int, uid_t, gid_t)>("fchown");
  int result = real(fd, owner, group);
  if (result == 0 && WatchedDescriptor(fd)) NoteChange();
  return result;
}

extern "C" int fchownat(int dirfd, const char *path, uid_t owner, gid_t group, int flags) noexcept {
  static auto real = Next<int(int, const char *, uid_t, gid_t, int)>("fchownat");
  return AfterCall(real(dirfd, path, owner, group, flags), dirfd, path);
}

extern "C" int truncate(const char *path, off_t length) noexcept {
  static auto real = Next<int(const char *, off_t)>("truncate");
  return AfterCall(real(path, length), AT_FDCWD, path);
}

extern "C" int truncate64(const char *path, off64_t length) noexcept {
  static auto real = Next<int(const char *, off64_t)>("truncate64");
  return AfterCall(real(path, length), AT_FDCWD, path);
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  static auto real = Next<int(int, off_t)>("ftruncate");
  int result = real(fd, length);
  if (result == 0 && WatchedDescriptor(fd)) NoteChange();
  return result;
}

extern "C" int ftruncate64(int fd, off64_t length) noexcept {
  static auto real = Next<int(int, off64_t)>("ftruncate64");
  int result = real(fd, length);
  if (result == 0 && WatchedDescriptor(fd)) NoteChange();
  return result;
}
