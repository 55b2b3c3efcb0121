// Loaded into a program through LD_PRELOAD by the removal tests: right
// after the program's first status query of a chosen directory, it puts a
// symbolic link to another directory in that directory's place, as a
// rival process could between a check and the use that follows it.
//
// Configuration, from the environment:
//   SWAP_PATH=/abs/dir     the directory to swap; it moves to SWAP_PATH.moved
//   SWAP_TARGET=/abs/dir   where the link that takes its place points
//
// A status query (links not followed) counts when its path is SWAP_PATH
// or, for a query relative to a directory descriptor, when its name is
// SWAP_PATH's last component. The swap happens once.
//
// The program's own large-file and 64-bit time macros would rename the
// declarations below; this file defines each name explicitly instead.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool swapped = false;

// Whether the queried path names the directory to swap.
bool IsSwapPath(const char *path, bool relativeToDescriptor) {
  const char *swap = getenv("SWAP_PATH");
  if (!swap || !path) return false;
  if (strcmp(path, swap) == 0) return true;
  const char *last = strrchr(swap, '/');
  return relativeToDescriptor && last && !strchr(path, '/') && strcmp(path, last + 1) == 0;
}

void SwapOnce(const char *path, bool relativeToDescriptor) {
  if (swapped || !IsSwapPath(path, relativeToDescriptor)) return;
  swapped = true;
  const char *swap = getenv("SWAP_PATH");
  const char *target = getenv("SWAP_TARGET");
  char moved[4096];
  snprintf(moved, sizeof(moved), "%s.moved", swap);
  if (!target || rename(swap, moved) != 0 || symlink(target, swap) != 0) {
    fprintf(stderr, "swap_shim: could not swap %s\n", swap);
    _exit(99);
  }
}

void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

}  // namespace

// The status buffer is passed through untouched, so its layout does not
// matter here.
#define LSTAT(name)                                                \
  extern "C" int name(const char *path, void *buffer) {            \
    static auto next = (int (*)(const char *, void *))Next(#name); \
    int rv = next(path, buffer);                                   \
    if (rv == 0) SwapOnce(path, false);                            \
    return rv;                                                     \
  }
#define FSTATAT(name)                                                                \
  extern "C" int name(int dirFd, const char *path, void *buffer, int flags) {        \
    static auto next = (int (*)(int, const char *, void *, int))Next(#name);         \
    int rv = next(dirFd, path, buffer, flags);                                       \
    if (rv == 0 && (flags & AT_SYMLINK_NOFOLLOW)) SwapOnce(path, dirFd != AT_FDCWD); \
    return rv;                                                                       \
  }

LSTAT(lstat)
LSTAT(lstat64)
LSTAT(__lstat64_time64)
FSTATAT(fstatat)
FSTATAT(fstatat64)
FSTATAT(__fstatat64_time64)
