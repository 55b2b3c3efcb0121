#include "base/make_parent_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

bool make_parent_dirs(char *path, mode_t mode, ParentDirStep step, void *data) {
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
