/*
 * Makes what the updater wrote reach the disk. It offers one-off syncs by path, a growable set of
 * changed directories synced in one pass, a bottom-up sync of a copied tree, and a whole-file
 * replace through a temporary name. A DirectorySet is filled by note_directory or
 * note_parent_directory while a run changes entries, then handed once to sync_directories, then to
 * free_directory_set, which frees the names the set copied. With withFileData, each new device
 * gets one syncfs before the fsync of that directory, so file data is pushed before the entries
 * that name it.
 */
#include "fileops/durability.h"

#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/limits.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "base/sync_directory.h"
#include "base/write_exactly.h"

// File systems told apart when syncing a set; beyond these, one may be
// synced twice.
constexpr int kMaxSyncedDevices = 8;

// Opens a directory for syncing; -1 with errno set.
static int open_directory(const char *dir) { return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int sync_directory(const char *dir) {
  // The helper reports its error number as its result; 0 is success, and anything else is logged
  // as the error.
  int error = fsync_directory(dir);
  if (error == 0) return RESULT_OK;
  RunLog::Instance().Write("sync_directory: failed to sync: %s, err: %d", dir, error);
  return RESULT_WRITE_FAILED;
}

int sync_parent_directory(const char *path) {
  char dir[kPathBufferSize];
  parent_directory_of(path, dir);
  return sync_directory(dir);
}

int sync_file_system(const char *path) {
  int fd = open_directory(path);
  if (fd < 0 || syncfs(fd) != 0) {
    // errno is saved before close, which could overwrite it, so the log shows the open or syncfs
    // failure.
    int error = errno;
    if (fd >= 0) close(fd);
    RunLog::Instance().Write("sync_file_system: failed to sync: %s, err: %d", path, error);
    return RESULT_WRITE_FAILED;
  }
  close(fd);
  return RESULT_OK;
}

void note_directory(DirectorySet *set, const char *dir) {
  // Newest first: the paths of one folder come one after another.
  for (int i = set->count - 1; i >= 0; --i)
    if (strcmp(set->dirs[i], dir) == 0) return;
  if (set->count == set->capacity) {
    // Capacity grows 0, 16, 32, 64 and so on. A failed realloc leaves the old array in place, so
    // the set can still be freed, and incomplete makes sync_directories refuse.
    int capacity = set->capacity ? set->capacity * 2 : 16;
    char **dirs = static_cast<char **>(realloc(set->dirs, capacity * sizeof(char *)));
    if (!dirs) {
      set->incomplete = true;
      return;
    }
    set->dirs = dirs;
    set->capacity = capacity;
  }
  char *copy = strdup(dir);
  // A failed copy is handled like a failed realloc: nothing is stored, and the set is marked
  // incomplete.
  if (!copy) {
    set->incomplete = true;
    return;
  }
  set->dirs[set->count++] = copy;
}

void note_parent_directory(DirectorySet *set, const char *path) {
  char dir[kPathBufferSize];
  parent_directory_of(path, dir);
  note_directory(set, dir);
}

// Syncs the file system of the open directory unless one of the devices
// seen so far holds it.
static int sync_file_system_once(int fd, const char *dir, dev_t *seen, int *seenCount) {
  struct stat st;
  if (fstat(fd, &st) == 0) {
    for (int i = 0; i < *seenCount; ++i)
      if (seen[i] == st.st_dev) return RESULT_OK;
  }
  if (syncfs(fd) != 0) {
    RunLog::Instance().Write("sync_file_system: failed to sync: %s, err: %d", dir, errno);
    return RESULT_WRITE_FAILED;
  }
  if (*seenCount < kMaxSyncedDevices) seen[(*seenCount)++] = st.st_dev;
  return RESULT_OK;
}

int sync_directories(DirectorySet *set, bool withFileData) {
  if (set->incomplete) {
    RunLog::Instance().Write("sync_directories: out of memory");
    return RESULT_WRITE_FAILED;
  }
  dev_t seen[kMaxSyncedDevices];
  int seenCount = 0;
  for (int i = 0; i < set->count; ++i) {
    const char *dir = set->dirs[i];
    int fd = open_directory(dir);
    if (fd < 0) {
      // A folder of the set that a finished run removed has nothing left
      // to sync.
      if (errno == ENOENT) continue;
      RunLog::Instance().Write("sync_directory: failed to sync: %s, err: %d", dir, errno);
      return RESULT_WRITE_FAILED;
    }
    int rv = withFileData ? sync_file_system_once(fd, dir, seen, &seenCount) : RESULT_OK;
    // fsync runs only after syncfs succeeded. The first failure closes the descriptor and returns,
    // leaving later directories unsynced.
    if (rv == RESULT_OK && fsync(fd) != 0) {
      RunLog::Instance().Write("sync_directory: failed to sync: %s, err: %d", dir, errno);
      rv = RESULT_WRITE_FAILED;
    }
    close(fd);
    if (rv != RESULT_OK) return rv;
  }
  return RESULT_OK;
}

void free_directory_set(DirectorySet *set) {
  // The set is reset to empty afterwards, so freeing it again or refilling it is harmless.
  for (int i = 0; i < set->count; ++i) free(set->dirs[i]);
  free(set->dirs);
  *set = DirectorySet();
}

int sync_tree(const char *root) {
  // One syncfs covers the data of every file in the tree. FTS_XDEV keeps the walk on that same
  // file system, so no directory is fsynced without its data.
  int rv = sync_file_system(root);
  if (rv != RESULT_OK) return rv;

  char top[kPathBufferSize];
  // fts_open takes non-const strings, so the root is copied. A root longer than 1023 characters is
  // cut.
  snprintf(top, sizeof(top), "%s", root);
  char *roots[] = {top, nullptr};
  FTS *walk = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
  if (!walk) {
    RunLog::Instance().Write("sync_tree: failed to walk: %s, err: %d", root, errno);
    return RESULT_WRITE_FAILED;
  }
  while (FTSENT *entry = fts_read(walk)) {
    // An unreadable directory or a walk error stops the walk as a failure.
    if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_ERR) {
      RunLog::Instance().Write("sync_tree: failed to walk: %s, err: %d", entry->fts_path,
                               entry->fts_errno);
      rv = RESULT_WRITE_FAILED;
      break;
    }
    // Each directory once, after its entries.
    if (entry->fts_info != FTS_DP) continue;
    rv = sync_directory(entry->fts_path);
    if (rv != RESULT_OK) break;
  }
  fts_close(walk);
  if (rv != RESULT_OK) return rv;
  // The parent is synced last, so the root's own entry survives too.
  return sync_parent_directory(root);
}

int replace_file_at(int dir, const char *newName, const char *name, const void *bytes,
                    size_t length, const char **step, const char **failed) {
  *failed = newName;
  (void)unlinkat(dir, newName, 0);
  // O_EXCL with O_NOFOLLOW fails if anything reappears at newName after the removal, rather than
  // writing through it.
  int fd = openat(dir, newName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *step = "create";
    return errno;
  }
  bool written = write_exactly(fd, bytes, length) && fsync(fd) == 0;
  int error = errno;
  // A close error replaces the saved errno only when writing and fsync succeeded.
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  *step = "write";
  if (!written) return error;
  *step = "rename";
  // Within one folder the rename is atomic: name holds either the old bytes or the new ones.
  if (renameat(dir, newName, dir, name) != 0) return errno;
  *step = "sync";
  *failed = name;
  // From here on, failures concern name, since newName no longer exists.
  if (fsync(dir) != 0) return errno;
  return 0;
}
