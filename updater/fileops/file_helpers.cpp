#include "fileops/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/limits.h"
#include "base/make_parent_dirs.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"

// File sizes and times are 64-bit on every target, 32-bit ARM included.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64");

// What ensure_parent_dir wants told of each directory: the one it made
// (and the caller's note), and the first it could not make.
struct ParentDirNote {
  void (*made)(const char *dir, void *data);
  void *data;
};

// Notes a made directory, passes over an existing one and stops, logged,
// at any other failure.
static bool ParentDirMade(const char *dir, int error, void *data) {
  ParentDirNote *note = (ParentDirNote *)data;
  if (error == 0) {
    if (note->made) note->made(dir, note->data);
  } else if (error != EEXIST) {
    RunLog::Instance().Write("ensure_parent_dir: failed to create directory: %s, err: %d", dir,
                             error);
    return false;
  }
  return true;
}

int ensure_parent_dir(char *path) { return ensure_parent_dir_noting(path, nullptr, nullptr); }

int ensure_parent_dir_noting(char *path, void (*made)(const char *dir, void *data), void *data) {
  ParentDirNote note = {made, data};
  return make_parent_dirs(path, kNewDirectoryMode, ParentDirMade, &note) ? RESULT_OK
                                                                         : RESULT_WRITE_FAILED;
}

int path_existence(const char *path, bool followLinks) {
  struct stat st;
  int rv = followLinks ? access(path, F_OK) : lstat(path, &st);
  if (rv == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

// Adds the owner-write bit to the entry name in the directory open at
// dirFd (AT_FDCWD: the working directory). A link is left alone, and so
// is what it points to: the mode is changed on the entry itself, never
// through a link, even one that takes the entry's place meanwhile.
// The same for an entry whose status was just read into st.
static void make_seen_owner_writable_at(int dirFd, const char *name, const struct stat *st) {
  if (S_ISLNK(st->st_mode) || (st->st_mode & kOwnerWriteBit)) return;
  (void)fchmodat(dirFd, name, (st->st_mode | kOwnerWriteBit) & 07777, AT_SYMLINK_NOFOLLOW);
}

static void make_owner_writable_at(int dirFd, const char *name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  make_seen_owner_writable_at(dirFd, name, &st);
}

void make_owner_writable(const char *path) { make_owner_writable_at(AT_FDCWD, path); }

// True for the stdio open modes that only read: "r", "rb" and the like,
// but neither "r+" nor "rb+".
static bool is_read_only_open(const char *openMode) {
  if (openMode[0] != 'r') return false;
  if (openMode[1] == '+') return false;
  return strcmp(openMode, "rb+") != 0;
}

FILE *open_with_mode(const char *path, const char *openMode, mode_t mode) {
  // Reading needs no write permission: a read-only open must leave the
  // file it reads (perhaps part of a live installation) untouched.
  if (is_read_only_open(openMode)) return fopen(path, openMode);

  make_owner_writable(path);
  FILE *file = fopen(path, openMode);

  // The mode is forced and checked even when the open failed; the result
  // is none then in any case.
  struct stat st;
  if (chmod(path, mode) != 0 || stat(path, &st) != 0 || st.st_mode != mode) {
    if (file) fclose(file);
    return nullptr;
  }
  return file;
}

FILE *create_with_mode(const char *path, mode_t mode) {
  return create_with_mode_at(AT_FDCWD, path, mode);
}

FILE *create_with_mode_at(int dirFd, const char *name, mode_t mode) {
  int fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return nullptr;

  // The umask may have cleared bits: the mode is forced through the
  // descriptor, on the file just made, whatever happens to its name.
  struct stat st;
  FILE *file = nullptr;
  bool modeSet = fchmod(fd, mode & 07777) == 0 && fstat(fd, &st) == 0;
  // A mode word that does not take (a set-group-ID bit the system drops,
  // say) is refused as a failed call would be.
  if (modeSet && st.st_mode != mode) {
    modeSet = false;
    errno = EPERM;
  }
  if (modeSet) file = fdopen(fd, "wb+");
  if (!file) {
    int error = errno;
    close(fd);
    // The file made here is not left at the name.
    (void)unlinkat(dirFd, name, 0);
    errno = error;
  }
  return file;
}

// Removes the path, which may have just been made owner-writable.
static int remove_logged(const char *path) {
  int rv = remove(path);
  if (rv != 0) {
    RunLog::Instance().Write("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, rv,
                             errno);
  }
  return rv;
}

int ensure_remove(const char *path) {
  // A link is removed as a link: what it points to keeps its permissions
  // (make_owner_writable leaves links alone).
  make_owner_writable(path);
  return remove_logged(path);
}

int ensure_remove_seen(const char *path, const struct stat *seen) {
  make_seen_owner_writable_at(AT_FDCWD, path, seen);
  return remove_logged(path);
}

static void log_not_a_directory(const char *path, int rv, int error) {
  RunLog::Instance().Write("ensure_remove_recursive: path is not a directory: %s, rv: %d, err: %d",
                           path, rv, error);
}

// Removes the entry name of the directory open at parentFd and, for a
// directory, everything below it; path names the entry in messages. Each
// directory is opened relative to its parent's descriptor without
// following a link and emptied through its own descriptor, so a directory
// swapped for a link after its check is never walked into: the link's
// target is left alone.
static int remove_tree_at(int parentFd, const char *name, const char *path) {
  struct stat st;
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;

  if (!S_ISDIR(st.st_mode)) {
    make_owner_writable_at(parentFd, name);
    int rv = unlinkat(parentFd, name, 0);
    if (rv != 0) {
      RunLog::Instance().Write("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path,
                               rv, errno);
    }
    return rv;
  }

  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log_not_a_directory(path, -1, errno);
    return -1;
  }
  DIR *dir = fdopendir(fd);
  if (!dir) {
    int error = errno;
    close(fd);
    log_not_a_directory(path, -1, error);
    return -1;
  }

  int rv = 0;
  // The child's path serves only the messages: the removal itself goes by
  // descriptor and name, so a path cut to the buffer is never used.
  char child[kPathBufferSize];
  while (struct dirent *entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    (void)path_join(child, sizeof(child), path, entry->d_name);
    rv = remove_tree_at(fd, entry->d_name, child);
    if (rv != 0) break;
  }
  // Through the descriptor: the directory that was emptied, not whatever
  // stands at its name now.
  if (rv == 0 && fstat(fd, &st) == 0 && !(st.st_mode & kOwnerWriteBit))
    (void)fchmod(fd, (st.st_mode | kOwnerWriteBit) & 07777);
  closedir(dir);
  if (rv != 0) return rv;

  // Removing a directory entry never follows a link.
  rv = unlinkat(parentFd, name, AT_REMOVEDIR);
  if (rv != 0) {
    log_not_a_directory(path, rv, errno);
    return -1;
  }
  return 0;
}

int ensure_remove_recursive(const char *path) { return remove_tree_at(AT_FDCWD, path, path); }

int ensure_remove_recursive_at(int dirFd, const char *name, const char *path) {
  return remove_tree_at(dirFd, name, path);
}

int rename_file(const char *source, char *destination, bool allowDirectory) {
  int rv = ensure_parent_dir(destination);
  if (rv != RESULT_OK) return rv;
  return rename_file_beside(source, destination, allowDirectory);
}

int rename_file_beside(const char *source, const char *destination, bool allowDirectory) {
  struct stat st;
  if (stat(source, &st) != 0) {
    // A dangling symbolic link (a backup of a link whose target is itself
    // at its backup name, say) has no status to follow but is there to be
    // renamed.
    int error = errno;
    if (error != ENOENT || lstat(source, &st) != 0 || !S_ISLNK(st.st_mode)) {
      RunLog::Instance().Write("rename_file: failed to read file status info: %s, err: %d", source,
                               error);
      return RESULT_READ_FAILED;
    }
  }

  if (!S_ISREG(st.st_mode)) {
    if (allowDirectory && !S_ISDIR(st.st_mode)) {
      RunLog::Instance().Write("rename_file: path present, but not a file: %s, err: %d", source,
                               errno);
      return RESULT_UNEXPECTED_FILE;
    }
    RunLog::Instance().Write("rename_file: proceeding to rename the directory");
  }

  if (access(destination, F_OK) == 0 && ensure_remove(destination) != 0) {
    RunLog::Instance().Write("rename_file: destination file exists and could not be removed: %s",
                             destination);
    return RESULT_WRITE_FAILED;
  }

  if (rename(source, destination) != 0) {
    RunLog::Instance().Write("rename_file: failed to rename file - src: %s, dst:%s, err: %d",
                             source, destination, errno);
    return RESULT_WRITE_FAILED;
  }
  return RESULT_OK;
}
