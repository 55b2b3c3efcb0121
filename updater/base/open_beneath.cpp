/*
 * Walks a path one directory at a time beneath a starting descriptor. open_dir_beneath copies the
 * path and duplicates base. For each component other than empty or ".", it opens the next
 * directory from the current descriptor through OpenComponent, then closes the old one, so only
 * one descriptor is held at a time. Any result but BENEATH_OK ends the walk with errno kept.
 * open_parent_beneath cuts off the last component and walks to its folder.
 */
#include "base/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/limits.h"

// Opens the component name of the directory open at dir, never through a
// link.
static BeneathResult OpenComponent(int dir, const char *name, int *fd) {
  // ".." is refused as a link, so no step climbs above base.
  if (strcmp(name, "..") == 0) return BENEATH_LINK;
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? BENEATH_MISSING : BENEATH_FAILED;
  if (S_ISLNK(st.st_mode)) return BENEATH_LINK;
  if (!S_ISDIR(st.st_mode)) return BENEATH_MISSING;
  *fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*fd >= 0) return BENEATH_OK;
  // Changed since it was looked at: a link now gives ELOOP or ENOTDIR.
  if (errno == ELOOP || errno == ENOTDIR) return BENEATH_LINK;
  return errno == ENOENT ? BENEATH_MISSING : BENEATH_FAILED;
}

BeneathResult open_dir_beneath(int base, const char *path, int *fd) {
  *fd = -1;
  char components[kPathBufferSize];
  if (strlen(path) >= sizeof(components)) {
    errno = ENAMETOOLONG;
    return BENEATH_FAILED;
  }
  // The copy is cut at each slash in place; the length check above means it is never shortened.
  snprintf(components, sizeof(components), "%s", path);

  // A descriptor of its own for the walk to move on from.
  int dir = base == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : fcntl(base, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return BENEATH_FAILED;
  char *rest = components;
  while (rest) {
    char *name = rest;
    char *slash = strchr(rest, '/');
    if (slash) *slash = '\0';
    rest = slash ? slash + 1 : nullptr;
    if (name[0] == '\0' || strcmp(name, ".") == 0) continue;
    int next;
    BeneathResult result = OpenComponent(dir, name, &next);
    // close can change errno, so the failing call's errno is kept and put back.
    int error = errno;
    close(dir);
    if (result != BENEATH_OK) {
      errno = error;
      return result;
    }
    dir = next;
  }
  *fd = dir;
  return BENEATH_OK;
}

BeneathResult open_parent_beneath(int base, const char *path, int *fd, const char **name) {
  const char *slash = strrchr(path, '/');
  *name = slash ? slash + 1 : path;
  char parent[kPathBufferSize];
  // "a/b" gives parent "a" and name "b"; "b" gives an empty parent, which is base itself.
  size_t length = slash ? static_cast<size_t>(slash - path) : 0;
  if (length >= sizeof(parent)) {
    *fd = -1;
    errno = ENAMETOOLONG;
    return BENEATH_FAILED;
  }
  memcpy(parent, path, length);
  parent[length] = '\0';
  return open_dir_beneath(base, parent, fd);
}
