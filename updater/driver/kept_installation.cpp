#include "driver/kept_installation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/path_join.h"
#include "base/read_whole_file.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "base/write_exactly.h"
#include "driver/replace_request.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"

// At the top of the tree, so that taking it away is one step.
static const char kMarkerName[] = ".kept-installation";
// The kept tree's marker; in the installation, the mark of a revert whose
// exchange is done.
static const char kKeptFormat[] = "kept installation 1\n%s\n";
// In the installation, the mark of a confirm under way: the kept tree is
// being removed.
static const char kConfirmingFormat[] = "confirming kept installation 1\n%s\n";
// A marker's text with the longest installation path.
constexpr size_t kMarkerSize = kPathBufferSize + sizeof(kConfirmingFormat);

// A marker's text for the installation; its length, or 0 when it would
// not fit.
static size_t MarkerText(const char *format, const char *installDir, char *text) {
  int length = snprintf(text, kMarkerSize, format, installDir);
  return length > 0 && static_cast<size_t>(length) < kMarkerSize ? length : 0;
}

// Whether the tree holds the marker of that format for installDir: a
// regular file of exactly its text, opened without following a link or
// blocking.
static bool HasMarker(const char *tree, const char *format, const char *installDir) {
  char expected[kMarkerSize];
  size_t length = MarkerText(format, installDir, expected);
  int dir = length > 0 ? OpenOwnTree(tree) : -1;
  if (dir < 0) return false;
  char *bytes = nullptr;
  size_t got = 0;
  bool marked = read_whole_file_at(dir, kMarkerName, kMarkerSize, &bytes, &got) == READ_WHOLE_OK &&
                got == length && memcmp(bytes, expected, length) == 0;
  free(bytes);
  close(dir);
  return marked;
}

// Writes the marker of that format into the tree and syncs it and the
// tree. False, with errno set by the call that failed, when that cannot
// be done.
static bool WriteMarker(const char *tree, const char *format, const char *installDir) {
  char text[kMarkerSize];
  size_t length = MarkerText(format, installDir, text);
  if (length == 0) errno = ENAMETOOLONG;
  int dir = length > 0 ? OpenOwnTree(tree) : -1;
  if (dir < 0) return false;
  // A leftover at the name, a link included, goes first.
  (void)unlinkat(dir, kMarkerName, 0);
  int fd = openat(dir, kMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write_exactly(fd, text, length) && fsync(fd) == 0;
  int error = errno;
  if (fd >= 0 && close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && fsync(dir) != 0) {
    written = false;
    error = errno;
  }
  if (!written) (void)unlinkat(dir, kMarkerName, 0);
  close(dir);
  errno = error;
  return written;
}

bool HasKeptMarker(const char *tree, const char *installDir) {
  return HasMarker(tree, kKeptFormat, installDir);
}

bool WriteKeptMarker(const char *tree, const char *installDir) {
  return WriteMarker(tree, kKeptFormat, installDir);
}

void RemoveKeptMarker(const char *tree) {
  int dir = open(tree, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  if (unlinkat(dir, kMarkerName, 0) == 0) (void)fsync(dir);
  close(dir);
}

bool HoldsInterruptedKeptRequest(const char *installDir) {
  return HasMarker(installDir, kKeptFormat, installDir) ||
         HasMarker(installDir, kConfirmingFormat, installDir);
}

// The installation and the kept tree's place of the request; false when
// the apply-to directory is not "<inst>/updated" or a path would be cut.
static bool KeptTreeDirs(const char *applyToDir, char *installDir, char *keptDir) {
  const char *slash = strrchr(applyToDir, '/');
  if (!slash || slash == applyToDir || strcmp(slash + 1, "updated") != 0) return false;
  int length = static_cast<int>(slash - applyToDir);
  return path_format(installDir, kPathBufferSize, "%.*s", length, applyToDir) &&
         path_format(keptDir, kPathBufferSize, "%s.bak", installDir);
}

bool IsKeptTreeRequest(const RunContext *context) {
  if (!context->isRevertRequest && !context->isConfirmRequest) return false;
  char installDir[kPathBufferSize];
  char keptDir[kPathBufferSize];
  char store[kPathBufferSize];
  if (!KeptTreeDirs(context->applyToDir, installDir, keptDir) ||
      !path_format(store, sizeof(store), "%s/updating/previous", context->applyToDir))
    return false;
  // A staged copy never holds a store: it is copied without the working
  // folder, and a background update keeps nothing.
  struct stat st;
  return lstat(store, &st) != 0;
}

// Checks the tree at the kept place before it is used: RESULT_OK, or the
// refusal (logged).
static int CheckKeptTree(const char *request, const char *installDir, const char *keptDir) {
  RunLog &log = RunLog::Instance();
  struct stat st;
  if (lstat(keptDir, &st) != 0) {
    log.Write("%s: no previous installation is kept: %s", request, keptDir);
    return RESULT_NO_PREVIOUS_VERSION;
  }
  if (S_ISDIR(st.st_mode) && !IsSwapOwner(st.st_uid)) {
    log.Write("%s: the kept tree is not the updater's own, left as it is: %s", request, keptDir);
    return RESULT_FOREIGN_PARKED_TREE;
  }
  if (!S_ISDIR(st.st_mode) || !HasKeptMarker(keptDir, installDir)) {
    log.Write("%s: the tree is not the previous installation kept for %s: %s", request, installDir,
              keptDir);
    return RESULT_BAD_PREVIOUS_VERSION;
  }
  return RESULT_OK;
}

// Whether nothing stands at the path: a failed look is not taken for
// that.
static bool IsGone(const char *path) {
  struct stat st;
  return lstat(path, &st) != 0 && errno == ENOENT;
}

// Removes the tree at the kept place once the installation's marker says
// that it is no longer wanted: the new installation swapped out by a
// revert, or the kept tree of a confirm. A tree of another owner stands
// there only if someone put it there: it is left alone.
static int RemoveUnwantedTree(const char *request, const char *installDir, const char *keptDir) {
  RunLog &log = RunLog::Instance();
  struct stat st;
  if (lstat(keptDir, &st) != 0) {
    if (errno == ENOENT) return RESULT_OK;  // removed before a crash
    // A tree that cannot be looked at may still be there.
    log.Write("%s: the kept place cannot be examined: %s, err: %d", request, keptDir, errno);
    return RESULT_WRITE_FAILED;
  }
  if (S_ISDIR(st.st_mode) && !IsSwapOwner(st.st_uid)) {
    log.Write("%s: the kept tree is not the updater's own, left as it is: %s", request, keptDir);
    return RESULT_FOREIGN_PARKED_TREE;
  }
  log.Write("%s REMOVE %s", request, keptDir);
  if (ensure_remove_recursive(keptDir) != 0 && !IsGone(keptDir)) {
    log.Write("%s: removing the tree failed: %s", request, keptDir);
    return RESULT_WRITE_FAILED;
  }
  (void)sync_parent_directory(installDir);
  return RESULT_OK;
}

// Removes the tree that goes once the request has passed the point from
// which it cannot go back (the exchange made, the confirm's marker
// written): the request is done even where the removal fails, since
// what it promises is in place. What is left of the tree then stays, and
// the installation's marker with it, so that the next request removes
// the rest.
static int FinishRequest(RunContext *context, const char *request, const char *installDir,
                         const char *keptDir) {
  int rv = RemoveUnwantedTree(request, installDir, keptDir);
  if (rv == RESULT_WRITE_FAILED) {
    RunLog::Instance().Write("%s done; what is left at %s goes with the next request", request,
                             keptDir);
    rv = RESULT_OK;
  }
  if (rv == RESULT_OK) context->updateSucceeded = true;
  return rv;
}

// Settles what a revert or confirm that a crash interrupted left, by the
// installation's marker, which then goes: that revert or confirm is done.
static int SettleInterruptedRequest(const char *request, const char *installDir,
                                    const char *keptDir) {
  if (!HoldsInterruptedKeptRequest(installDir)) return RESULT_OK;
  bool reverted = HasMarker(installDir, kKeptFormat, installDir);
  RunLog::Instance().Write("%s found an interrupted %s: %s", request,
                           reverted ? "revert" : "confirm", installDir);
  int rv = RemoveUnwantedTree(request, installDir, keptDir);
  if (rv == RESULT_OK) RemoveKeptMarker(installDir);
  return rv;
}

// Exchanges the checked kept tree into the installation's place.
static int ExchangeKeptTreeIn(const char *installDir, const char *keptDir) {
  RunLog &log = RunLog::Instance();
  int kept = open(keptDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat checked;
  bool opened = kept >= 0 && fstat(kept, &checked) == 0;
  if (kept >= 0) close(kept);
  if (!opened) return RESULT_BAD_PREVIOUS_VERSION;
  log.Write("REVERT exchange the kept installation (%s) with the installation (%s)", keptDir,
            installDir);
  // One step, so that a whole installation stands in its place at every
  // moment; two renames would leave a moment without one.
  if (renameat2(AT_FDCWD, installDir, AT_FDCWD, keptDir, RENAME_EXCHANGE) != 0) {
    int error = errno;
    log.Write("REVERT: the installation and the kept tree cannot be exchanged: %s, %s, err: %d",
              installDir, keptDir, error);
    return error == EINVAL || error == ENOSYS || error == ENOTSUP ? RESULT_NO_EXCHANGE
                                                                  : RESULT_WRITE_FAILED;
  }
  // The tree checked is the one now in place; one put at the kept name
  // meanwhile goes back where it was.
  struct stat now;
  if (lstat(installDir, &now) != 0 || now.st_dev != checked.st_dev ||
      now.st_ino != checked.st_ino) {
    (void)renameat2(AT_FDCWD, installDir, AT_FDCWD, keptDir, RENAME_EXCHANGE);
    log.Write("REVERT: the kept tree changed while it was exchanged: %s", keptDir);
    return RESULT_BAD_PREVIOUS_VERSION;
  }
  // The marker came along: from now on it tells that the exchange is done.
  (void)sync_parent_directory(installDir);
  return RESULT_OK;
}

int RunKeptRevert(RunContext *context) {
  char installDir[kPathBufferSize];
  char keptDir[kPathBufferSize];
  if (!KeptTreeDirs(context->applyToDir, installDir, keptDir)) return RESULT_NO_INSTALL_DIR;
  if (HasMarker(installDir, kKeptFormat, installDir)) {
    // The exchange was done: the rest is finished, and so is the revert.
    RunLog::Instance().Write("REVERT the interrupted revert is finished");
  } else {
    // A confirm cut short is finished first; there is then nothing kept.
    int rv = SettleInterruptedRequest("REVERT", installDir, keptDir);
    if (rv == RESULT_OK) rv = CheckKeptTree("REVERT", installDir, keptDir);
    if (rv == RESULT_OK) rv = ExchangeKeptTreeIn(installDir, keptDir);
    if (rv != RESULT_OK) return rv;
  }
  return FinishRequest(context, "REVERT", installDir, keptDir);
}

int RunKeptConfirm(RunContext *context) {
  RunLog &log = RunLog::Instance();
  char installDir[kPathBufferSize];
  char keptDir[kPathBufferSize];
  if (!KeptTreeDirs(context->applyToDir, installDir, keptDir)) return RESULT_NO_INSTALL_DIR;
  if (HasMarker(installDir, kConfirmingFormat, installDir)) {
    log.Write("CONFIRM the interrupted confirm is finished");
  } else {
    // A revert whose exchange is done cannot go back: it is finished,
    // and nothing is left to confirm.
    int rv = SettleInterruptedRequest("CONFIRM", installDir, keptDir);
    if (rv == RESULT_OK) rv = CheckKeptTree("CONFIRM", installDir, keptDir);
    if (rv != RESULT_OK) return rv;
    // The installation says that the kept tree goes before any of it
    // does: a confirm cut short is then finished, never taken for a
    // damaged kept tree or for none.
    if (!WriteMarker(installDir, kConfirmingFormat, installDir)) {
      log.Write("CONFIRM: the installation cannot be marked: %s/%s, err: %d", installDir,
                kMarkerName, errno);
      return RESULT_WRITE_FAILED;
    }
    log.Write("CONFIRM the new installation; the kept one goes: %s", keptDir);
  }
  return FinishRequest(context, "CONFIRM", installDir, keptDir);
}

void FinishKeptRequest(const RunContext *context) {
  char installDir[kPathBufferSize];
  char keptDir[kPathBufferSize];
  if (!context->updateSucceeded || !KeptTreeDirs(context->applyToDir, installDir, keptDir)) return;
  // While anything stands at the kept place, the marker tells the next
  // request to remove it.
  if (IsGone(keptDir) && HoldsInterruptedKeptRequest(installDir)) RemoveKeptMarker(installDir);
}
