// Loaded into the dirscribe program through LD_PRELOAD by the tests of
// listing failures, to make one allocation or one directory read fail on
// request; the program cannot otherwise be brought to meet them.
//   FAULT_REALLOC_SIZE=n   a realloc to exactly n bytes fails with ENOMEM
//   FAULT_READDIR_AFTER=k  reading a directory fails with EIO after k entries
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

// The next definitions in the search order: the C library's, or the
// sanitizer runtime's in an instrumented build.
static void *(*nextRealloc)(void *, size_t);
static struct dirent64 *(*nextReaddir64)(DIR *);
static long entriesServed;

extern "C" void *realloc(void *pointer, size_t size) {
  if (!nextRealloc)
    nextRealloc = reinterpret_cast<void *(*)(void *, size_t)>(dlsym(RTLD_NEXT, "realloc"));
  const char *failing = getenv("FAULT_REALLOC_SIZE");
  if (failing && strtoul(failing, nullptr, 10) == size) {
    errno = ENOMEM;
    return nullptr;
  }
  return nextRealloc(pointer, size);
}

extern "C" struct dirent64 *readdir64(DIR *dir) {
  if (!nextReaddir64)
    nextReaddir64 = reinterpret_cast<struct dirent64 *(*)(DIR *)>(dlsym(RTLD_NEXT, "readdir64"));
  const char *limit = getenv("FAULT_READDIR_AFTER");
  if (limit && entriesServed >= atol(limit)) {
    errno = EIO;
    return nullptr;
  }
  ++entriesServed;
  return nextReaddir64(dir);
}
