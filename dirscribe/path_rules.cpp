#include "path_rules.h"

#include <stdlib.h>
#include <string.h>

bool path_is_refused(const char *path) {
  size_t length = strlen(path);
  if (strncmp(path, "../", 3) == 0 || strcmp(path, "..") == 0) return true;
  if (length <= 3) return false;
  return strstr(path, "/../") != nullptr || strcmp(path + length - 3, "/..") == 0;
}

char *container_path(const char *path) {
  size_t size = strlen(path) + 1;
  // At least two bytes, so that "." always fits.
  char *copy = static_cast<char *>(malloc(size < 2 ? 2 : size));
  if (!copy) return nullptr;
  memcpy(copy, path, size);
  for (;;) {
    char *slash = strrchr(copy, '/');
    if (!slash) {
      strcpy(copy, ".");
      return copy;
    }
    bool trailing = slash[1] == '\0' || (slash[1] == '.' && slash[2] == '\0');
    *slash = '\0';
    if (trailing) continue;
    // Cutting "/name" leaves nothing, whose status cannot be read; the
    // directory that holds such a name is the root directory. A name
    // followed the slash, so the second byte exists.
    if (slash == copy) strcpy(copy, "/");
    return copy;
  }
}
