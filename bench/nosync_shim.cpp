// Loaded into the updater program through LD_PRELOAD by apply_update_bench:
// it counts the program's sync calls (fsync, fdatasync, syncfs, sync) and
// either passes them on or turns them into successful no-ops, so that one
// program can be timed with and without its syncs.
//
// Configuration, from the environment:
//   NOSYNC_SKIP=1            the calls return 0 without reaching the kernel
//                            (absent or anything else: they are passed on)
//   NOSYNC_COUNT_FILE=path   gets, when the program exits, one line per
//                            call: its name and how often it was made
//
// <unistd.h> declares these calls with the C library's throw() markings;
// it is left out so that the definitions below stand alone.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum Call { kFsync, kFdatasync, kSyncfs, kSync, kCallCount };

const char *const kCallNames[kCallCount] = {"fsync", "fdatasync", "syncfs", "sync"};

// Both threads of the updater may sync.
unsigned long counts[kCallCount];

bool Skipping() {
  const char *skip = getenv("NOSYNC_SKIP");
  return skip && strcmp(skip, "1") == 0;
}

void Count(Call call) { __atomic_fetch_add(&counts[call], 1, __ATOMIC_RELAXED); }

// The C library's definition of the call.
void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

__attribute__((destructor)) void WriteCounts() {
  const char *path = getenv("NOSYNC_COUNT_FILE");
  if (!path || !*path) return;
  FILE *file = fopen(path, "w");
  if (!file) return;
  for (int i = 0; i < kCallCount; ++i)
    fprintf(file, "%s %lu\n", kCallNames[i], __atomic_load_n(&counts[i], __ATOMIC_RELAXED));
  fclose(file);
}

}  // namespace

extern "C" int fsync(int fd) {
  Count(kFsync);
  if (Skipping()) return 0;
  static auto real = reinterpret_cast<int (*)(int)>(Next("fsync"));
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  Count(kFdatasync);
  if (Skipping()) return 0;
  static auto real = reinterpret_cast<int (*)(int)>(Next("fdatasync"));
  return real(fd);
}

extern "C" int syncfs(int fd) {
  Count(kSyncfs);
  if (Skipping()) return 0;
  static auto real = reinterpret_cast<int (*)(int)>(Next("syncfs"));
  return real(fd);
}

extern "C" void sync(void) {
  Count(kSync);
  if (Skipping()) return;
  static auto real = reinterpret_cast<void (*)(void)>(Next("sync"));
  real();
}
