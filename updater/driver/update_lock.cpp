#include "driver/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "driver/installation_dir.h"
#include "driver/replace_request.h"
#include "fileops/file_helpers.h"

// How a directory of the run is found, and what its absence means.
enum class Presence {
  kMadeWithParents,  // made when missing, with the directories above it
  kMade,             // made when missing, below a directory that exists
  kIfPresent,        // locked when it is there; a link to it is followed
  kIfPresentNoLink,  // locked when it is there, never through a link
  kIfParked,         // locked when it is a real directory of ours
};

struct RunDir {
  const char *path;
  Presence presence;
};

// A replace request locks the most: its update directory, the
// installation, the staged copy and the parked tree.
constexpr int kMaxRunDirs = 4;

struct RunDirs {
  RunDir dirs[kMaxRunDirs];
  int count = 0;
  char installDir[kPathBufferSize];
  char stagedDir[kPathBufferSize];
  char parkedDir[kPathBufferSize];
};

// The directories locked so far, by identity: one named twice (the same
// path, or a link to it) is locked once, since a second lock of the same
// process on it would conflict with the first.
struct LockedDirs {
  dev_t device[kMaxRunDirs];
  ino_t inode[kMaxRunDirs];
  int count = 0;
};

static void AddRunDir(RunDirs *run, const char *path, Presence presence) {
  run->dirs[run->count++] = {path, presence};
}

// Both refusals name the directory: the log is not open yet.
static int RefuseBusy(const char *dir) {
  fprintf(stderr, "updater: another update is running: %s, failed: %d\n", dir,
          RESULT_UPDATE_IN_PROGRESS);
  return RESULT_UPDATE_IN_PROGRESS;
}

static int RefuseLock(const char *dir, int error) {
  fprintf(stderr, "updater: cannot lock the update: %s, err: %d, failed: %d\n", dir, error,
          RESULT_WRITE_FAILED);
  return RESULT_WRITE_FAILED;
}

// Lists the directories of the run by its mode. RESULT_NO_INSTALL_DIR for
// a replace request without an installation directory;
// RESULT_NAME_TOO_LONG when the staged copy's or the parked tree's path
// would be cut: a cut path names another directory.
static int ListRunDirs(const RunContext *context, RunDirs *run) {
  AddRunDir(run, context->updateDir, Presence::kMadeWithParents);
  if (!context->isBackgroundUpdate && !context->isReplaceRequest && !context->isKeptTreeRequest) {
    AddRunDir(run, context->applyToDir, Presence::kMade);
  } else if (context->isBackgroundUpdate && context->isOsUpdate) {
    // Applied where it stands, without a staged copy.
    AddRunDir(run, context->applyToDir, Presence::kMade);
  } else if (context->isBackgroundUpdate) {
    // Without an installation directory the run fails when it would copy.
    if (GetInstallationDir(context, run->installDir))
      AddRunDir(run, run->installDir, Presence::kIfPresent);
    AddRunDir(run, context->applyToDir, Presence::kIfPresent);
  } else {
    // A replace request, or the revert or confirm of one kept on trial.
    if (!GetInstallationDir(context, run->installDir)) return RESULT_NO_INSTALL_DIR;
    if (!path_join(run->stagedDir, sizeof(run->stagedDir), run->installDir, "updated") ||
        !path_format(run->parkedDir, sizeof(run->parkedDir), "%s.bak", run->installDir))
      return RESULT_NAME_TOO_LONG;
    AddRunDir(run, run->installDir, Presence::kIfPresent);
    AddRunDir(run, run->stagedDir, Presence::kIfPresentNoLink);
    AddRunDir(run, run->parkedDir, Presence::kIfParked);
  }
  return RESULT_OK;
}

// Whether the directory at path is one that an interrupted swap of this
// user (or of root) parked there: a real directory, not a link. -1 with
// errno set when that cannot be told.
static int IsParkedTree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  return S_ISDIR(st.st_mode) && IsSwapOwner(st.st_uid);
}

static bool IsMade(const RunDir &dir) {
  return dir.presence == Presence::kMadeWithParents || dir.presence == Presence::kMade;
}

// Makes the directory, as the status file or the apply-to directory's
// first use would. 0, or the errno of the step that failed.
static int MakeRunDir(const RunDir &dir) {
  if (dir.presence == Presence::kMadeWithParents) {
    char path[kPathBufferSize];
    if (!path_format(path, sizeof(path), "%s", dir.path)) return ENAMETOOLONG;
    // A failure shows in the directory's own mkdir.
    (void)ensure_parent_dir(path);
  }
  if (mkdir(dir.path, kNewDirectoryMode) != 0 && errno != EEXIST) return errno;
  return 0;
}

static bool FollowsNoLink(const RunDir &dir) {
  return dir.presence == Presence::kIfPresentNoLink || dir.presence == Presence::kIfParked;
}

// Whether an open's errno means that the directory is not there: nothing
// at its name, or, for one that is not made, something else there or a
// link where none is followed.
static bool IsAbsent(const RunDir &dir, int error) {
  if (error == ENOENT) return true;
  if (IsMade(dir)) return false;
  return error == ENOTDIR || (error == ELOOP && FollowsNoLink(dir));
}

// Opens the directory for its lock, first making it when mayMake allows.
// The descriptor; or -1 with *error 0 when it is not there (then *missing
// is set), else with the errno.
static int OpenRunDir(const RunDir &dir, bool mayMake, bool *missing, int *error) {
  *missing = false;
  *error = 0;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (dir.presence == Presence::kIfParked) {
    int parked = IsParkedTree(dir.path);
    *missing = parked == 0;
    if (parked < 0) *error = errno;
    if (parked <= 0) return -1;
  }
  if (FollowsNoLink(dir)) flags |= O_NOFOLLOW;
  bool making = mayMake && IsMade(dir);
  if (making) {
    *error = MakeRunDir(dir);
    if (*error != 0) return -1;
  }

  int fd = open(dir.path, flags);
  if (fd >= 0) return fd;
  *error = errno;
  if (!making && IsAbsent(dir, *error)) {
    *missing = true;
    *error = 0;
  }
  return -1;
}

// Takes the lock of the directory open at fd, which then stays open,
// holding it, until the process ends.
static int LockRunDir(int fd, const char *path, LockedDirs *locked) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return RefuseLock(path, error);
  }
  for (int i = 0; i < locked->count; ++i) {
    if (locked->device[i] == st.st_dev && locked->inode[i] == st.st_ino) {
      close(fd);
      return RESULT_OK;
    }
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? RefuseBusy(path) : RefuseLock(path, error);
  }
  locked->device[locked->count] = st.st_dev;
  locked->inode[locked->count] = st.st_ino;
  ++locked->count;
  return RESULT_OK;
}

// Opens and locks the directory; *missing is set when it is not there.
static int TakeRunDir(const RunDir &dir, bool mayMake, LockedDirs *locked, bool *missing) {
  int error = 0;
  int fd = OpenRunDir(dir, mayMake, missing, &error);
  if (fd >= 0) return LockRunDir(fd, dir.path, locked);
  return *missing ? RESULT_OK : RefuseLock(dir.path, error);
}

int TakeUpdateLocks(const RunContext *context) {
  RunDirs run;
  int listed = ListRunDirs(context, &run);
  // A replace request without an installation directory locks nothing:
  // it stops before it writes anything.
  if (listed == RESULT_NO_INSTALL_DIR) return RESULT_OK;
  if (listed != RESULT_OK) return RefuseLock(run.installDir, ENAMETOOLONG);

  // First what exists, so that a refused run has made nothing; then what
  // is missing: the directories to be made, and those that making them
  // has brought into being (an installation above an update directory
  // inside it).
  LockedDirs locked;
  bool missing[kMaxRunDirs];
  for (int i = 0; i < run.count; ++i) {
    int rv = TakeRunDir(run.dirs[i], false, &locked, &missing[i]);
    if (rv != RESULT_OK) return rv;
  }
  for (int i = 0; i < run.count; ++i) {
    if (!missing[i]) continue;
    int rv = TakeRunDir(run.dirs[i], true, &locked, &missing[i]);
    if (rv != RESULT_OK) return rv;
  }
  return RESULT_OK;
}
