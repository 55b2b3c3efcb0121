#include "driver/replace_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/open_beneath.h"
#include "base/path_join.h"
#include "base/read_whole_file.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "driver/installation_dir.h"
#include "driver/kept_installation.h"
#include "driver/recovery.h"
#include "driver/status_file.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"

// Put into the environment by the fallback; putenv keeps the buffer.
static char kEmptyProcessUpdates[] = "KORU_PROCESS_UPDATES=";

// The marker of a swap under way: written into the staged copy's working
// folder before anything moves, it travels with the copy, so that after a
// crash its place tells how far the swap got. It goes once the outcome is
// recorded.
static const char kSwapMarkerName[] = "replace.journal";
static const char kSwapMarkerText[] = "replace journal 1\n";

// The directories of a swap, each in a buffer of kPathBufferSize bytes.
struct SwapDirs {
  char sourceDir[kPathBufferSize];  // the installation
  char tmpDir[kPathBufferSize];     // where the old installation is parked
  char newDir[kPathBufferSize];     // the staged copy once the old one is parked
  char stagedDir[kPathBufferSize];  // the staged copy inside the installation
};

// Builds the swap's directories. False when there is no installation
// directory.
static bool GetSwapDirs(const RunContext *context, SwapDirs *dirs) {
  if (!GetInstallationDir(context, dirs->sourceDir)) return false;
  // Paths that do not fit are cut, as the buffers hold them.
  (void)path_format(dirs->tmpDir, sizeof(dirs->tmpDir), "%s.bak", dirs->sourceDir);
  (void)path_format(dirs->newDir, sizeof(dirs->newDir), "%s.bak/updated", dirs->sourceDir);
  (void)path_join(dirs->stagedDir, sizeof(dirs->stagedDir), dirs->sourceDir, "updated");
  return true;
}

// The marker's path inside the tree at dir, and its folder. False when it
// does not fit.
static bool SwapMarkerPath(const char *dir, char *folder, char *marker) {
  return path_join(folder, kPathBufferSize, dir, "updating") &&
         path_join(marker, kPathBufferSize, folder, kSwapMarkerName);
}

static bool IsDirectory(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSwapOwner(uid_t owner) { return owner == geteuid() || owner == 0; }

bool IsSwapMarker(const char *bytes, size_t length) {
  return length == sizeof(kSwapMarkerText) - 1 && memcmp(bytes, kSwapMarkerText, length) == 0;
}

// Whether the folder open at dir holds the marker: a regular file of the
// marker's exact text, opened without following a link or blocking.
static bool ReadSwapMarkerAt(int dir) {
  int fd = openat(dir, kSwapMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char bytes[sizeof(kSwapMarkerText)];
  bool marked = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_size == static_cast<off_t>(sizeof(kSwapMarkerText) - 1) &&
                pread_exactly(fd, bytes, sizeof(kSwapMarkerText) - 1, 0) &&
                IsSwapMarker(bytes, sizeof(kSwapMarkerText) - 1);
  close(fd);
  return marked;
}

bool ReadSwapMarker(int tree) {
  int folder;
  if (open_dir_beneath(tree, "updating", &folder) != BENEATH_OK) return false;
  bool marked = ReadSwapMarkerAt(folder);
  close(folder);
  return marked;
}

// Whether the tree at sub beneath the directory open at tree holds the
// marker, every folder on the way reached without following a link.
static bool HasSwapMarkerBeneath(int tree, const char *sub) {
  if (tree < 0) return false;
  int dir;
  if (open_dir_beneath(tree, sub, &dir) != BENEATH_OK) return false;
  bool marked = ReadSwapMarker(dir);
  close(dir);
  return marked;
}

// The swap's own directories, open: the installation as its path reaches
// it, and the parked tree only when it can be the swap's own.
struct SwapTrees {
  int install = -1;
  int parked = -1;
  ~SwapTrees() {
    if (install >= 0) close(install);
    if (parked >= 0) close(parked);
  }
};

// The parked tree "<inst>.bak" is believed only when it is a real
// directory of this user or root. Anyone else may have put it there (the
// installation's folder may be shared), and a marker inside it would make
// the swap move their tree into place.
int OpenOwnTree(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && IsSwapOwner(st.st_uid)) return fd;
  close(fd);
  return -1;
}

// Whether a real directory of another owner than this user or root
// stands at the path.
static bool IsForeignDirectory(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && !IsSwapOwner(st.st_uid);
}

static void OpenSwapTrees(const SwapDirs *dirs, SwapTrees *trees) {
  trees->install = open(dirs->sourceDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  trees->parked = OpenOwnTree(dirs->tmpDir);
}

// Writes the marker into the staged copy and syncs it and its folders.
// False when that cannot be done (a staged copy that may not be written,
// say); the swap then goes without a marker and fails where it always
// has, since moving such a copy fails too.
static bool WriteSwapMarker(const char *stagedDir) {
  char folder[kPathBufferSize];
  char marker[kPathBufferSize];
  if (!SwapMarkerPath(stagedDir, folder, marker)) return false;
  if (mkdir(folder, kNewDirectoryMode) != 0 && errno != EEXIST) return false;
  int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    (void)rmdir(folder);
    return false;
  }
  bool written = write(fd, kSwapMarkerText, sizeof(kSwapMarkerText) - 1) ==
                     static_cast<ssize_t>(sizeof(kSwapMarkerText) - 1) &&
                 fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (written && sync_directory(folder) == RESULT_OK && sync_directory(stagedDir) == RESULT_OK)
    return true;
  (void)unlink(marker);
  (void)rmdir(folder);
  return false;
}

// Removes the marker and its folder, when empty, from the tree at sub
// beneath the directory open at tree, reached without following a link.
static void RemoveSwapMarkerBeneath(int tree, const char *sub) {
  int dir;
  if (tree < 0 || open_dir_beneath(tree, sub, &dir) != BENEATH_OK) return;
  int folder = openat(dir, "updating", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder >= 0 && unlinkat(folder, kSwapMarkerName, 0) == 0) {
    (void)unlinkat(dir, "updating", AT_REMOVEDIR);
    (void)fsync(dir);
  }
  if (folder >= 0) close(folder);
  close(dir);
}

// Moves the staged copy into the installation's place. Only a directory
// may take that place: a file of the copy's name would otherwise replace
// the installation, which the swap then deletes, and a link there would
// make the installation a link to wherever it points.
static int MoveStagedCopyIn(const char *newDir, char *sourceDir) {
  struct stat st;
  if (lstat(newDir, &st) == 0 && !S_ISDIR(st.st_mode)) return RESULT_UNEXPECTED_FILE;
  return rename_file(newDir, sourceDir, true);
}

// Exchanges the two directories in one step, where the file system can.
static bool ExchangeDirs(const char *a, const char *b) {
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0;
}

// Swaps with an exchange, so that a whole installation stands in its place
// at every moment: the staged copy moves out beside the installation, then
// the two trade places. False, with the staged copy back in place, where
// the file system cannot exchange; the swap then takes two renames.
static bool ExchangeStagedCopyIn(const SwapDirs *dirs) {
  if (!IsDirectory(dirs->stagedDir) || rename(dirs->stagedDir, dirs->tmpDir) != 0) return false;
  if (ExchangeDirs(dirs->sourceDir, dirs->tmpDir)) return true;
  // The copy goes back; should even that fail, the marker in it lets the
  // next run finish the swap.
  (void)rename(dirs->tmpDir, dirs->stagedDir);
  return false;
}

// Makes the swap durable: the entries of the installation's parent
// directory, and of the parked installation. Failures are only logged:
// the swap is done, and the marker lets a run after a crash settle it.
static void SyncSwap(const SwapDirs *dirs) {
  (void)sync_parent_directory(dirs->sourceDir);
  (void)sync_directory(dirs->tmpDir);
}

// Marks the parked installation as kept on trial, so that a revert can
// exchange it back. False (logged) when the marker cannot be written: the
// tree is then removed as without trial.
static bool KeepParkedInstallation(const SwapDirs *dirs) {
  RunLog &log = RunLog::Instance();
  if (WriteKeptMarker(dirs->tmpDir, dirs->sourceDir)) {
    log.Write("Keeping the previous installation on trial: %s", dirs->tmpDir);
    return true;
  }
  log.Write("Keeping the previous installation failed, err: %d", errno);
  return false;
}

int PerformReplaceRequest(RunContext *context) {
  SwapDirs dirs;
  if (!GetSwapDirs(context, &dirs)) return RESULT_NO_INSTALL_DIR;

  // A folder of another owner at the parking name is not believed to be
  // the swap's, but it is not removed either: it may be theirs, or all
  // that is left of an installation whose swap a crash interrupted.
  if (IsForeignDirectory(dirs.tmpDir)) {
    RunLog::Instance().Write("The parked tree is not the updater's own, left as it is: %s",
                             dirs.tmpDir);
    return RESULT_FOREIGN_PARKED_TREE;
  }

  // A previous installation kept on trial gives way to the one this swap
  // parks: there is one previous version, the newer. Without a staged
  // copy nothing is parked, and the kept one stays.
  if (HasKeptMarker(dirs.tmpDir, dirs.sourceDir)) {
    if (!IsDirectory(dirs.stagedDir)) {
      RunLog::Instance().Write("No staged copy to swap in, the kept installation stays: %s",
                               dirs.stagedDir);
      return RESULT_READ_FAILED;
    }
    RunLog::Instance().Write(
        "Dropping the previous installation kept at %s: a newer replace request replaces it",
        dirs.tmpDir);
  }

  // A leftover of an earlier run, a link removed as a link.
  (void)ensure_remove_recursive(dirs.tmpDir);

  // Without a staged copy the swap fails below as it always has.
  bool marked = false;
  if (IsDirectory(dirs.stagedDir)) {
    // A copy whose background update did not finish is half updated: it
    // never takes the installation's place. One that committed is
    // completed first.
    int rv = SettleStagedCopyJournal(dirs.stagedDir);
    if (rv != RESULT_OK) return rv;
    // What the background update that made the copy left in its working
    // folder (a journal it could not remove) is not part of the new
    // installation.
    char folder[kPathBufferSize];
    if (path_join(folder, sizeof(folder), dirs.stagedDir, "updating"))
      (void)ensure_remove_recursive(folder);
    // Nor is a marker of a kept tree that a copy of an installation took
    // along: it would make the new installation look like a reverted one.
    RemoveKeptMarker(dirs.stagedDir);
    marked = WriteSwapMarker(dirs.stagedDir);
  }

  RunLog &log = RunLog::Instance();
  log.Write("Begin moving sourceDir (%s) to tmpDir (%s)", dirs.sourceDir, dirs.tmpDir);
  if (marked && ExchangeStagedCopyIn(&dirs)) {
    // The lines of the two renames, which the exchange stands for.
    log.Write("rename_file: proceeding to rename the directory");
    log.Write("Begin moving newDir (%s) to sourceDir (%s)", dirs.newDir, dirs.sourceDir);
    log.Write("rename_file: proceeding to rename the directory");
  } else {
    int rv = rename_file(dirs.sourceDir, dirs.tmpDir, true);
    if (rv != RESULT_OK) {
      log.Write("Moving sourceDir to tmpDir failed, err: %d", rv);
      return rv;
    }

    log.Write("Begin moving newDir (%s) to sourceDir (%s)", dirs.newDir, dirs.sourceDir);
    rv = MoveStagedCopyIn(dirs.newDir, dirs.sourceDir);
    if (rv != RESULT_OK) {
      log.Write("Moving newDir to sourceDir failed, err: %d", rv);
      log.Write("Now, try to move tmpDir back to sourceDir");
      // Whatever a partial move left in the installation's place.
      (void)ensure_remove_recursive(dirs.sourceDir);
      int back = rename_file(dirs.tmpDir, dirs.sourceDir, true);
      if (back != RESULT_OK) log.Write("Moving tmpDir back to sourceDir failed, err: %d", back);
      return rv;
    }
  }
  // The old installation goes only once the new one is in its place for
  // good.
  SyncSwap(&dirs);

  if (!context->keepPrevious || !KeepParkedInstallation(&dirs)) {
    log.Write("Now, remove the tmpDir");
    int removed = ensure_remove_recursive(dirs.tmpDir);
    if (removed != 0) log.Write("Removing tmpDir failed, err: %d", removed);
  }
  (void)sync_parent_directory(dirs.sourceDir);

  context->updateSucceeded = true;
  return RESULT_OK;
}

int RecoverInterruptedSwap(RunContext *context, bool *completed) {
  *completed = false;
  SwapDirs dirs;
  if (!GetSwapDirs(context, &dirs)) return RESULT_OK;
  RunLog &log = RunLog::Instance();
  bool found = false;
  SwapTrees trees;
  OpenSwapTrees(&dirs, &trees);

  // A previous installation kept on trial is never the leftover of a
  // swap, whatever it holds.
  bool kept = HasKeptMarker(dirs.tmpDir, dirs.sourceDir);

  if (!kept && HasSwapMarkerBeneath(trees.parked, "")) {
    // The staged copy was moved out beside the installation; the exchange
    // may not have happened.
    found = true;
    log.Write("RECOVER found an interrupted replace request: %s", dirs.tmpDir);
    bool moved = IsDirectory(dirs.sourceDir) ? ExchangeDirs(dirs.sourceDir, dirs.tmpDir)
                                             : rename(dirs.tmpDir, dirs.sourceDir) == 0;
    // Where it cannot be finished, the copy goes back inside, and the swap
    // is made again from the start.
    if (!moved && rename(dirs.tmpDir, dirs.stagedDir) != 0) {
      log.Write("RECOVER: failed to move the staged copy: %s, err: %d", dirs.tmpDir, errno);
      return RESULT_WRITE_FAILED;
    }
    SyncSwap(&dirs);
  } else if (!kept && HasSwapMarkerBeneath(trees.parked, "updated") &&
             !HasSwapMarkerBeneath(trees.install, "")) {
    // The installation was parked, the staged copy not yet moved in.
    found = true;
    log.Write("RECOVER found an interrupted replace request: %s", dirs.newDir);
    // Whatever stands in the installation's place now is neither the old
    // installation nor the new one: only the update's lock or status
    // folders, made there after the crash. It goes with the parked
    // installation.
    char aside[kPathBufferSize];
    if (IsDirectory(dirs.sourceDir) &&
        (!path_join(aside, sizeof(aside), dirs.tmpDir, "interrupted") ||
         rename(dirs.sourceDir, aside) != 0)) {
      log.Write("RECOVER: failed to move the staged copy: %s, err: %d", dirs.newDir, errno);
      return RESULT_WRITE_FAILED;
    }
    if (rename(dirs.newDir, dirs.sourceDir) != 0) {
      log.Write("RECOVER: failed to move the staged copy: %s, err: %d", dirs.newDir, errno);
      return RESULT_WRITE_FAILED;
    }
    SyncSwap(&dirs);
  }

  // The marker in the installation itself: the new installation is in
  // place. With a staged copy beside it, the marker is only a leftover of
  // an earlier swap.
  // The installation's place may hold another directory now.
  if (trees.install >= 0) close(trees.install);
  trees.install = open(dirs.sourceDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (HasSwapMarkerBeneath(trees.install, "")) {
    if (!found) log.Write("RECOVER found an interrupted replace request: %s", dirs.sourceDir);
    found = true;
    // The parked installation is kept when this swap keeps it, or when it
    // is one kept already.
    if (kept || (IsDirectory(dirs.tmpDir) && !IsForeignDirectory(dirs.tmpDir) &&
                 context->keepPrevious && KeepParkedInstallation(&dirs))) {
      log.Write("RECOVER leave the previous installation kept on trial: %s", dirs.tmpDir);
    } else if (IsDirectory(dirs.tmpDir) && !IsForeignDirectory(dirs.tmpDir)) {
      log.Write("RECOVER REMOVE %s", dirs.tmpDir);
      (void)ensure_remove_recursive(dirs.tmpDir);
      (void)sync_parent_directory(dirs.sourceDir);
    }
    int staged;
    bool hasStaged = open_dir_beneath(trees.install, "updated", &staged) == BENEATH_OK;
    if (hasStaged) close(staged);
    if (hasStaged) {
      RemoveSwapMarkerBeneath(trees.install, "");
    } else {
      log.Write("RECOVER the interrupted replace request was complete");
      *completed = true;
    }
  }
  if (found) log.Write("RECOVER done");
  return RESULT_OK;
}

void RemoveSwapMarker(const RunContext *context) {
  SwapDirs dirs;
  if (!GetSwapDirs(context, &dirs)) return;
  int install = open(dirs.sourceDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (install < 0) return;
  RemoveSwapMarkerBeneath(install, "");
  RemoveSwapMarkerBeneath(install, "updated");
  close(install);
}

void RecordReplaceOutcome(const RunContext *context, int rv) {
  RunLog &log = RunLog::Instance();
  if (rv == RESULT_OK) {
    log.Write("succeeded");
    (void)WriteStatusFile(context->updateDir, "succeeded\n");
    return;
  }

  char installDir[kPathBufferSize];
  // A staged copy that holds an unfinished update's journal is kept, as
  // is the installation, for the next background update to make again;
  // so is everything beside a parked tree of another owner.
  if (rv == RESULT_UNSETTLED_JOURNAL || rv == RESULT_FOREIGN_PARKED_TREE ||
      getenv("KORU_NO_REPLACE_FALLBACK") || !GetInstallationDir(context, installDir)) {
    log.Write("failed: %d", rv);
    char status[32];
    snprintf(status, sizeof(status), "failed: %d\n", rv);
    (void)WriteStatusFile(context->updateDir, status);
    return;
  }

  // Fall back: throw the staged copy away and let the application process
  // its updates again.
  char updatedDir[kPathBufferSize];
  // A path that does not fit is cut, as the buffer holds it.
  (void)path_join(updatedDir, sizeof(updatedDir), installDir, "updated");
  (void)ensure_remove_recursive(updatedDir);
  (void)WriteStatusFile(context->updateDir, "pending");
  putenv(kEmptyProcessUpdates);
}
