#include "fileops/path_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"

// Most symbolic links followed on one path, as many as the kernel follows.
constexpr int kMaxLinksFollowed = 40;

// The part of the path to resolve, newly allocated: all of it with
// followLast, else what stands before its last "/" (empty when there is
// none). None when memory is short.
static char *PartToResolve(const char *path, bool followLast) {
  size_t length = strlen(path);
  if (!followLast) {
    const char *slash = strrchr(path, '/');
    length = slash ? (size_t)(slash - path) : 0;
  }
  char *part = (char *)malloc(length + 1);
  if (!part) return nullptr;
  memcpy(part, path, length);
  part[length] = '\0';
  return part;
}

// True when the kernel resolves the part beneath the working directory.
// False tells nothing: the kernel may lack openat2 (older kernels, user-
// mode emulation), a component may be missing, or a link may be absolute,
// which RESOLVE_BENEATH refuses even when it points inside.
static bool KernelFindsBeneath(const char *part) {
  struct open_how how;
  memset(&how, 0, sizeof(how));
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, part, &how, sizeof(how));
  if (fd < 0) return false;
  close((int)fd);
  return true;
}

// For an absolute link target: the rest of it below the working
// directory, whose canonical path is root; none when the target does not
// name the working directory or something in it by that path.
static const char *BelowRoot(const char *target, const char *root) {
  const char *t = target;
  const char *r = root;
  for (;;) {
    while (*r == '/') ++r;
    if (*r == '\0') return t;
    size_t rootLength = strcspn(r, "/");
    // "." and empty components of the target stay where they are.
    for (;;) {
      while (*t == '/') ++t;
      if (t[0] != '.' || (t[1] != '/' && t[1] != '\0')) break;
      ++t;
    }
    size_t targetLength = strcspn(t, "/");
    if (targetLength != rootLength || memcmp(t, r, rootLength) != 0) return nullptr;
    t += targetLength;
    r += rootLength;
  }
}

// Where one step of the walk leaves it.
enum Step { kStepOn, kStopInside, kStopOutside, kStopFailed };

struct Walk {
  char *text;    // the components still to resolve (owned)
  char *cursor;  // the next of them, inside text
  int dirFd;     // the directory reached, while the walk is on disk
  bool onDisk;   // false once a component is missing or not a directory
  int depth;     // levels below the working directory
  int links;     // links followed so far
  char *root;    // canonical path of the working directory, once needed
  char *target;  // buffer of PATH_MAX bytes for link targets
  int error;     // errno of a failure
  // When asked for: the components resolved so far, as a path relative to
  // the working directory without links, "." or "..".
  char *resolved;
  int unresolved;  // errno of a stop that left the rest unresolved
};

// Appends a component to the resolved path. False when it would not fit.
static bool PushResolved(Walk *walk, const char *name) {
  if (!walk->resolved) return true;
  size_t length = strlen(walk->resolved);
  size_t needed = length + (length ? 1 : 0) + strlen(name);
  if (needed >= (size_t)kPathBufferSize) return false;
  if (length) walk->resolved[length++] = '/';
  strcpy(walk->resolved + length, name);
  return true;
}

// Takes the last component off the resolved path.
static void PopResolved(Walk *walk) {
  if (!walk->resolved) return;
  char *slash = strrchr(walk->resolved, '/');
  if (slash)
    *slash = '\0';
  else
    walk->resolved[0] = '\0';
}

// A failed system call: the walk stops. Where the system refuses the path
// itself, every use of the path fails the same way and the path cannot
// lead out through it; any other failure leaves the answer unknown.
static Step Failed(Walk *walk, int error) {
  if (error == EACCES || error == ELOOP || error == ENAMETOOLONG) {
    // Inside, but not resolved to its end.
    walk->unresolved = error;
    return kStopInside;
  }
  walk->error = error;
  return kStopFailed;
}

// Moves the walk into the named directory of the one it stands in.
static Step Enter(Walk *walk, const char *name) {
  int fd = openat(walk->dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failed(walk, errno);
  close(walk->dirFd);
  walk->dirFd = fd;
  return kStepOn;
}

// Puts the link's target in front of the components still to resolve; an
// absolute target that names the working directory restarts the walk
// there.
static Step FollowLink(Walk *walk, const char *name) {
  if (++walk->links > kMaxLinksFollowed) return Failed(walk, ELOOP);
  ssize_t length = readlinkat(walk->dirFd, name, walk->target, PATH_MAX);
  if (length < 0) return Failed(walk, errno);
  if (length >= PATH_MAX) return Failed(walk, ENAMETOOLONG);
  walk->target[length] = '\0';

  const char *resolved = walk->target;
  if (resolved[0] == '/') {
    if (!walk->root) {
      walk->root = (char *)malloc(PATH_MAX);
      if (!walk->root) return Failed(walk, ENOMEM);
      if (!getcwd(walk->root, PATH_MAX)) {
        int error = errno;
        free(walk->root);
        walk->root = nullptr;
        return Failed(walk, error);
      }
    }
    resolved = BelowRoot(resolved, walk->root);
    if (!resolved) return kStopOutside;
    int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failed(walk, errno);
    close(walk->dirFd);
    walk->dirFd = fd;
    walk->depth = 0;
    if (walk->resolved) walk->resolved[0] = '\0';
  }

  size_t resolvedLength = strlen(resolved);
  size_t restLength = strlen(walk->cursor);
  char *text = (char *)malloc(resolvedLength + 1 + restLength + 1);
  if (!text) return Failed(walk, ENOMEM);
  memcpy(text, resolved, resolvedLength);
  text[resolvedLength] = '/';
  memcpy(text + resolvedLength + 1, walk->cursor, restLength + 1);
  free(walk->text);
  walk->text = walk->cursor = text;
  return kStepOn;
}

// Resolves the next component; kStopInside once there is none left.
static Step NextComponent(Walk *walk) {
  while (*walk->cursor == '/') ++walk->cursor;
  if (*walk->cursor == '\0') return kStopInside;
  char *name = walk->cursor;
  size_t length = strcspn(name, "/");
  walk->cursor = name + length;
  if (*walk->cursor == '/') *walk->cursor++ = '\0';

  if (!strcmp(name, ".")) return kStepOn;
  if (!strcmp(name, "..")) {
    if (walk->depth == 0) return kStopOutside;
    --walk->depth;
    PopResolved(walk);
    return walk->onDisk ? Enter(walk, "..") : kStepOn;
  }
  if (!walk->onDisk) {
    ++walk->depth;
    return PushResolved(walk, name) ? kStepOn : Failed(walk, ENAMETOOLONG);
  }

  struct stat st;
  if (fstatat(walk->dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Failed(walk, errno);
    // What is missing now is made by the update as a plain directory, if
    // at all: the rest of the path goes by its text.
    walk->onDisk = false;
    ++walk->depth;
    return PushResolved(walk, name) ? kStepOn : Failed(walk, ENAMETOOLONG);
  }
  if (S_ISLNK(st.st_mode)) return FollowLink(walk, name);

  ++walk->depth;
  if (!PushResolved(walk, name)) return Failed(walk, ENAMETOOLONG);
  if (!S_ISDIR(st.st_mode)) {
    walk->onDisk = false;
    return kStepOn;
  }
  const char *after = walk->cursor + strspn(walk->cursor, "/");
  return *after == '\0' ? kStepOn : Enter(walk, name);
}

// Walks the part from the working directory, its link-free form into
// resolved (kPathBufferSize bytes) when given. RESULT_OK,
// RESULT_PATH_OUTSIDE, or RESULT_READ_FAILED with errno in *error.
static int WalkBeneath(const char *part, int *error, char *resolved) {
  Walk walk;
  memset(&walk, 0, sizeof(walk));
  walk.resolved = resolved;
  if (resolved) resolved[0] = '\0';
  walk.onDisk = true;
  walk.text = strdup(part);
  walk.target = (char *)malloc(PATH_MAX);
  walk.dirFd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  Step step = kStepOn;
  if (!walk.text || !walk.target)
    step = Failed(&walk, ENOMEM);
  else if (walk.dirFd < 0)
    step = Failed(&walk, errno);
  walk.cursor = walk.text;
  while (step == kStepOn) step = NextComponent(&walk);

  if (walk.dirFd >= 0) close(walk.dirFd);
  free(walk.text);
  free(walk.target);
  free(walk.root);
  *error = walk.error;
  if (step == kStopOutside) return RESULT_PATH_OUTSIDE;
  // A resolution asked for must reach the end of the path.
  if (resolved && step == kStopInside && walk.unresolved != 0) {
    *error = walk.unresolved;
    return RESULT_READ_FAILED;
  }
  return step == kStopFailed ? RESULT_READ_FAILED : RESULT_OK;
}

// Resolves the path's part with openat2 first when allowed, then by the
// walk, and logs a refusal.
static int CheckBeneath(const char *path, bool followLast, bool askKernel) {
  char *part = PartToResolve(path, followLast);
  int error = ENOMEM;
  int rv = RESULT_READ_FAILED;
  if (part) {
    if (part[0] == '\0' || (askKernel && KernelFindsBeneath(part)))
      rv = RESULT_OK;
    else
      rv = WalkBeneath(part, &error, nullptr);
    free(part);
  }
  if (rv == RESULT_PATH_OUTSIDE) {
    RunLog::Instance().Write("check_path_beneath: path leads out of the installation: %s", path);
  } else if (rv == RESULT_READ_FAILED) {
    RunLog::Instance().Write("check_path_beneath: failed to resolve the path: %s, err: %d", path,
                             error);
  }
  return rv;
}

int check_path_beneath(const char *path, bool followLast) {
  return CheckBeneath(path, followLast, true);
}

int walk_path_beneath(const char *path, bool followLast) {
  return CheckBeneath(path, followLast, false);
}

int resolve_path_beneath(const char *path, char *resolved) {
  char *part = PartToResolve(path, false);
  if (!part) {
    errno = ENOMEM;
    return RESULT_READ_FAILED;
  }
  int error = 0;
  int rv = WalkBeneath(part, &error, resolved);
  free(part);
  if (rv != RESULT_OK) {
    errno = rv == RESULT_PATH_OUTSIDE ? EXDEV : error;
    return rv;
  }
  const char *slash = strrchr(path, '/');
  Walk tail;
  memset(&tail, 0, sizeof(tail));
  tail.resolved = resolved;
  if (!PushResolved(&tail, slash ? slash + 1 : path)) {
    errno = ENAMETOOLONG;
    return RESULT_NAME_TOO_LONG;
  }
  return RESULT_OK;
}

// The length of the path's folder part: what stands before its last "/".
static size_t FolderLength(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? (size_t)(slash - path) : 0;
}

bool folder_memo_holds(const FolderMemo *memo, const char *path) {
  if (!memo || !memo->known) return false;
  size_t folderLength = FolderLength(path);
  return strlen(memo->folder) == folderLength && memcmp(memo->folder, path, folderLength) == 0;
}

void folder_memo_keep(FolderMemo *memo, const char *path) {
  if (!memo) return;
  size_t folderLength = FolderLength(path);
  memo->known = folderLength < sizeof(memo->folder);
  if (!memo->known) return;
  memcpy(memo->folder, path, folderLength);
  memo->folder[folderLength] = '\0';
  memo->resolved[0] = '\0';
}

int check_path_beneath_memo(const char *path, FolderMemo *memo) {
  if (folder_memo_holds(memo, path)) return RESULT_OK;
  int rv = check_path_beneath(path, false);
  if (rv == RESULT_OK)
    folder_memo_keep(memo, path);
  else if (memo)
    memo->known = false;
  return rv;
}

int resolve_path_beneath_memo(const char *path, FolderMemo *memo, char *resolved) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (folder_memo_holds(memo, path)) {
    bool fits = memo->resolved[0] == '\0'
                    ? path_format(resolved, kPathBufferSize, "%s", name)
                    : path_format(resolved, kPathBufferSize, "%s/%s", memo->resolved, name);
    if (fits) return RESULT_OK;
    errno = ENAMETOOLONG;
    return RESULT_NAME_TOO_LONG;
  }
  int rv = resolve_path_beneath(path, resolved);
  if (rv != RESULT_OK) {
    if (memo) memo->known = false;
    return rv;
  }
  folder_memo_keep(memo, path);
  if (!memo || !memo->known) return RESULT_OK;
  // The resolved path is the folder's form, a "/" unless that is empty,
  // and the name.
  size_t formLength = strlen(resolved) - strlen(name);
  if (formLength > 0) --formLength;
  memcpy(memo->resolved, resolved, formLength);
  memo->resolved[formLength] = '\0';
  return RESULT_OK;
}
