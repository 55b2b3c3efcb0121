#include "driver/previous_version_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "actions/previous_version.h"
#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/backup.h"
#include "fileops/file_helpers.h"
#include "fileops/working_dir.h"

int OpenStore(int workingDir, const char *name) {
  return openat(workingDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

static bool RemoveStoreFolder(int workingDir, const char *name);

// Removes the entries of the folder open at dir but the one named keep
// (none: every one), without changing any file's mode on the way: a
// store's files may be second names of files that a revert put back into
// the installation. In the working folder (inWorkingFolder) a folder is
// removed as a store is; in a store, with all it holds. False when
// something stays.
static bool EmptyFolder(int dir, const char *shown, const char *keep, bool inWorkingFolder) {
  for (int pass = 0; pass < 2; ++pass) {
    int listed = dup(dir);
    DIR *entries = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!entries) {
      if (listed >= 0) close(listed);
      return false;
    }
    bool left = false;
    while (dirent *entry = readdir(entries)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
          (keep && strcmp(entry->d_name, keep) == 0))
        continue;
      struct stat st;
      if (inWorkingFolder) {
        left |= !RemoveStoreFolder(dir, entry->d_name);
      } else if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode)) {
        char child[kPathBufferSize];
        snprintf(child, sizeof(child), "%s/%s", shown, entry->d_name);
        left |= ensure_remove_recursive_at(dir, entry->d_name, child) != 0;
      } else if (unlinkat(dir, entry->d_name, 0) != 0 && errno != ENOENT) {
        RunLog::Instance().Write("RemoveStore: failed to remove: %s/%s, err: %d", shown,
                                 entry->d_name, errno);
        left = true;
      }
    }
    closedir(entries);
    // A second pass finds what the first may have missed while the folder
    // changed under it.
    if (left) return false;
  }
  return true;
}

// Removes what stands at the name in the working folder, a link as a
// link. False when something stands there still, or may: a name whose
// status cannot be read is not taken for a missing one.
static bool RemoveStoreFolder(int workingDir, const char *name) {
  struct stat st;
  if (fstatat(workingDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  char shown[kPathBufferSize];
  snprintf(shown, sizeof(shown), "updating/%s", name);
  if (!S_ISDIR(st.st_mode)) return unlinkat(workingDir, name, 0) == 0;
  int dir = OpenStore(workingDir, name);
  if (dir < 0) return false;
  bool emptied = EmptyFolder(dir, shown, nullptr, false);
  close(dir);
  if (emptied && unlinkat(workingDir, name, AT_REMOVEDIR) == 0) return true;
  RunLog::Instance().Write("RemoveStore: failed to remove: %s, err: %d", shown, errno);
  return false;
}

void DropPreviousVersion(int workingDir, const char *why) {
  struct stat st;
  // Only a store known to be missing is not dropped: one that a failed
  // look left in place would be taken for the previous version later.
  if (fstatat(workingDir, kPreviousStoreName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return;
  RunLog::Instance().Write("Dropping the previous version kept in updating/%s: %s",
                           kPreviousStoreName, why);
  // Out of its name in one step, so that no half-deleted store is ever
  // taken for one; what is left under the other name is only a leftover.
  RemoveStoreFolder(workingDir, kPreviousNewStoreName);
  if (renameat(workingDir, kPreviousStoreName, workingDir, kPreviousNewStoreName) == 0) {
    (void)fsync(workingDir);
    RemoveStoreFolder(workingDir, kPreviousNewStoreName);
  } else {
    RunLog::Instance().Write(
        "DropPreviousVersion: failed to rename the store: updating/%s, err: %d", kPreviousStoreName,
        errno);
    RemoveStoreFolder(workingDir, kPreviousStoreName);
  }
  (void)fsync(workingDir);
}

void DropStalePreviousVersion(const char *applyToDir) {
  if (!HasPreviousVersion(applyToDir)) return;
  int rv;
  int workingDir = open_working_dir(applyToDir, RESULT_OK, &rv);
  if (workingDir < 0) return;
  DropPreviousVersion(workingDir, "the update changed the installation");
  close(workingDir);
}

void RemoveWorkingFilesButStore(int dir) {
  (void)EmptyFolder(dir, "updating", kPreviousStoreName, true);
  (void)fsync(dir);
}

bool HasPreviousVersion(const char *applyToDir) {
  char path[kPathBufferSize];
  if (!path_format(path, sizeof(path), "%s/updating/%s", applyToDir, kPreviousStoreName))
    return false;
  struct stat st;
  return lstat(path, &st) == 0;
}

// Keeps the backup of the path in the store open at storeDir as file
// number *files, or as a link's target; a path without a backup that
// holds a file now was added by the run. False (logged) when it cannot be
// kept.
static bool KeepBackup(const char *path, int storeDir, PreviousVersion *store, int32_t *files) {
  RunLog &log = RunLog::Instance();
  char backup[kPathBufferSize];
  if (!backup_name(path, backup)) return false;
  PreviousEntry entry = {};
  entry.path = const_cast<char *>(path);
  struct stat st;
  if (lstat(backup, &st) != 0) {
    if (errno != ENOENT) {
      log.Write("KeepPreviousVersion: failed to read the backup: %s, err: %d", backup, errno);
      return false;
    }
    // Nothing was moved aside: nothing stood there, or the action that
    // would have replaced it was skipped.
    if (lstat(path, &st) != 0) return true;
    entry.kind = kPreviousAdded;
    return AddPreviousEntry(store, entry);
  }
  if (S_ISLNK(st.st_mode)) {
    char target[kPathBufferSize];
    ssize_t length = readlink(backup, target, sizeof(target) - 1);
    if (length <= 0) {
      log.Write("KeepPreviousVersion: failed to read the link: %s, err: %d", backup, errno);
      return false;
    }
    target[length] = '\0';
    entry.kind = kPreviousLink;
    entry.target = target;
    return AddPreviousEntry(store, entry);
  }
  if (!S_ISREG(st.st_mode)) {
    log.Write("KeepPreviousVersion: only files and links can be kept: %s", path);
    return false;
  }

  int fd = open(backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool digested = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  DigestPreviousFile(fd, &entry.size, entry.digest);
  int error = errno;
  if (fd >= 0) close(fd);
  if (!digested) {
    log.Write("KeepPreviousVersion: failed to read the backup: %s, err: %d", backup, error);
    return false;
  }
  entry.kind = kPreviousFile;
  entry.file = *files;
  entry.mode = st.st_mode;
  char name[16];
  snprintf(name, sizeof(name), "%d", (int)entry.file);
  if (renameat(AT_FDCWD, backup, storeDir, name) != 0) {
    log.Write("KeepPreviousVersion: failed to move the backup into the store: %s, err: %d", backup,
              errno);
    return false;
  }
  ++*files;
  return AddPreviousEntry(store, entry);
}

// Whether the store has an entry for the path.
static bool IsKept(const PreviousVersion *store, const char *path) {
  for (int32_t i = store->count - 1; i >= 0; --i)
    if (strcmp(store->entries[i].path, path) == 0) return true;
  return false;
}

// Fills the store open at storeDir from the run's journal.
static bool FillStore(const RunJournal *journal, int storeDir, PreviousVersion *store) {
  int32_t files = 0;
  for (int32_t i = 0; i < journal->count; ++i) {
    const JournalEntry &noted = journal->entries[i];
    // A path that two actions change (a complete update removes a file,
    // then adds it anew) was kept by the first: what stood there before
    // the run.
    if (IsKept(store, noted.path)) continue;
    PreviousEntry entry = {};
    entry.path = noted.path;
    struct stat st;
    bool kept = true;
    switch (noted.kind) {
      case kJournalBackup:
        kept = KeepBackup(noted.path, storeDir, store, &files);
        break;
      case kJournalNewFile:
        entry.kind = kPreviousAdded;
        kept = AddPreviousEntry(store, entry);
        break;
      case kJournalNewDir:
        entry.kind = kPreviousMadeDir;
        kept = AddPreviousEntry(store, entry);
        break;
      case kJournalRemoveDir:
        // Still there: the finish pass removes it after this.
        if (lstat(noted.path, &st) != 0 || !S_ISDIR(st.st_mode)) break;
        entry.kind = kPreviousRemovedDir;
        entry.mode = st.st_mode;
        kept = AddPreviousEntry(store, entry);
        break;
      case kJournalMadeAhead:
        // A working file, moved into the installation or removed: nothing
        // of the previous version.
        break;
      default:
        kept = false;
        break;
    }
    if (!kept) return false;
  }
  return true;
}

// Puts the whole new store in the place of the older one, if any, in one
// step, then deletes the older one. False (logged) when it cannot.
static bool InstallStore(int workingDir) {
  struct stat st;
  if (fstatat(workingDir, kPreviousStoreName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (renameat2(workingDir, kPreviousNewStoreName, workingDir, kPreviousStoreName,
                  RENAME_EXCHANGE) == 0) {
      RunLog::Instance().Write(
          "Dropping the previous version kept in updating/%s: a newer one takes its place",
          kPreviousStoreName);
      (void)fsync(workingDir);
      RemoveStoreFolder(workingDir, kPreviousNewStoreName);
      return fsync(workingDir) == 0;
    }
    // A file system that cannot exchange: the older one goes first.
    DropPreviousVersion(workingDir, "a newer one takes its place");
  }
  if (renameat(workingDir, kPreviousNewStoreName, workingDir, kPreviousStoreName) != 0 ||
      fsync(workingDir) != 0) {
    RunLog::Instance().Write(
        "KeepPreviousVersion: failed to put the store in place: updating/%s, err: %d",
        kPreviousStoreName, errno);
    return false;
  }
  return true;
}

void KeepPreviousVersion(RunContext *context) {
  RunLog &log = RunLog::Instance();
  int rv;
  int workingDir = open_working_dir(context->applyToDir, RESULT_WRITE_FAILED, &rv);
  if (workingDir < 0) {
    log.Write("The previous version cannot be kept");
    return;
  }
  RemoveStoreFolder(workingDir, kPreviousNewStoreName);
  int storeDir = -1;
  if (mkdirat(workingDir, kPreviousNewStoreName, 0700) != 0 ||
      (storeDir = OpenStore(workingDir, kPreviousNewStoreName)) < 0)
    log.Write("KeepPreviousVersion: failed to create the store: updating/%s, err: %d",
              kPreviousNewStoreName, errno);

  PreviousVersion store;
  snprintf(store.applyToDir, sizeof(store.applyToDir), "%s", context->journal.applyToDir);
  store.archive = context->journal.archive;
  bool kept = storeDir >= 0 && FillStore(&context->journal, storeDir, &store) &&
              WritePreviousIndex(storeDir, &store) == RESULT_OK;
  if (storeDir >= 0) close(storeDir);
  kept = kept && InstallStore(workingDir);
  if (kept) {
    log.Write("Keeping the previous version in updating/%s: %d entries", kPreviousStoreName,
              (int)store.count);
  } else {
    // The run's backups that went into it go with it: the update has
    // succeeded, and they would be deleted now anyway. An older store no
    // longer leads back from what is installed now.
    RemoveStoreFolder(workingDir, kPreviousNewStoreName);
    log.Write("The previous version cannot be kept");
    DropPreviousVersion(workingDir, "the update changed the installation");
  }
  close(workingDir);
}

void SettlePreviousVersion(int workingDir, const RunJournal *journal) {
  RemoveStoreFolder(workingDir, kPreviousNewStoreName);
  int storeDir = OpenStore(workingDir, kPreviousStoreName);
  if (storeDir < 0) {
    // Nothing to drop when nothing is there.
    DropPreviousVersion(workingDir, "it is not a folder");
    return;
  }
  PreviousVersion store;
  int rv = ReadPreviousIndex(storeDir, &store);
  close(storeDir);
  if (rv != RESULT_OK) {
    DropPreviousVersion(workingDir, "it cannot be read");
  } else if (journal->archive.size == 0 &&
             memcmp(journal->archive.digest, store.indexDigest, kPreviousDigestSize) == 0) {
    DropPreviousVersion(workingDir, "the interrupted revert of it was complete");
  } else if (!journal->archiveKnown || !SameArchive(&journal->archive, &store.archive)) {
    DropPreviousVersion(workingDir, "the interrupted update changed the installation");
  }
}
