// Loaded into the updater program through LD_PRELOAD by the outside-path
// tests: right after the program renames a chosen path away (to its backup
// name), it puts a symbolic link at the path's now free name, as a rival
// process could between the move and the creation of the new file there.
//
// Configuration, from the environment:
//   PLANT_PATH=/abs/file    the path whose rename away is watched
//   PLANT_TARGET=/abs/path  where the planted link points
//
// A rename counts when its source, made absolute against the current
// directory, is PLANT_PATH. The link is planted once, and the shim says so
// on standard error, so that a test can tell that the race was run.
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

bool planted = false;

// Whether the path, relative to the current directory or absolute, is
// PLANT_PATH.
bool IsPlantPath(const char *path) {
  const char *plant = getenv("PLANT_PATH");
  if (!plant || !path) return false;
  char absolute[4096];
  if (path[0] == '/') {
    snprintf(absolute, sizeof(absolute), "%s", path);
  } else {
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) return false;
    snprintf(absolute, sizeof(absolute), "%s/%s", cwd, path);
  }
  return strcmp(absolute, plant) == 0;
}

void PlantOnce(const char *from) {
  if (planted || !IsPlantPath(from)) return;
  planted = true;
  const char *target = getenv("PLANT_TARGET");
  const char *plant = getenv("PLANT_PATH");
  if (!target || symlink(target, plant) != 0) {
    fprintf(stderr, "plant_link_shim: could not plant a link at %s\n", plant);
    _exit(99);
  }
  fprintf(stderr, "plant_link_shim: planted a link at %s\n", plant);
}

void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

}  // namespace

extern "C" int rename(const char *from, const char *to) {
  static auto next = (int (*)(const char *, const char *))Next("rename");
  int rv = next(from, to);
  if (rv == 0) PlantOnce(from);
  return rv;
}

extern "C" int renameat(int fromDirFd, const char *from, int toDirFd, const char *to) {
  static auto next = (int (*)(int, const char *, int, const char *))Next("renameat");
  int rv = next(fromDirFd, from, toDirFd, to);
  if (rv == 0 && (fromDirFd == AT_FDCWD || from[0] == '/')) PlantOnce(from);
  return rv;
}
