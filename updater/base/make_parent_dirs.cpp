#include "base/make_parent_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

// Whether the folder that holds the path exists already: then so do all
// above it, and nothing needs making.
static bool HasParentDir(char *path) {
  char *last = strrchr(path, '/');
  if (!last || last == path) return true;
  *last = '\0';
  struct stat st;
  bool exists = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  *last = '/';
  return exists;
}

bool make_parent_dirs(char *path, mode_t mode, ParentDirStep step, void *data) {
  if (HasParentDir(path)) return true;
  for (char *slash = strchr(path, '/'); slash; slash = strchr(slash + 1, '/')) {
    // An absolute path leaves an empty first component: "/" needs no making.
    if (slash == path) continue;
    *slash = '\0';
    int error = mkdir(path, mode) == 0 ? 0 : errno;
    bool goOn = !step || step(path, error, data);
    *slash = '/';
    if (!goOn) return false;
  }
  return true;
}
