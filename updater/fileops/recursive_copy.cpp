#include "fileops/recursive_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/file_helpers.h"

static int CopyFile(const char *source, const char *destination, const struct stat *st);

static bool IsSkipped(const char *path, const CopySkipList *skip) {
  for (const char *skipped : skip->paths)
    if (skipped[0] != '\0' && strcasecmp(path, skipped) == 0) return true;
  return false;
}

// Forms "dir/name" in a buffer of kPathBufferSize bytes. False (logged)
// when it does not fit: a cut name could be another file.
static bool ChildPath(const char *dir, const char *name, char *child) {
  if (path_join(child, kPathBufferSize, dir, name)) return true;
  RunLog::Instance().Write("ensure_copy_recursive: path too long: %s/%s", dir, name);
  return false;
}

int ensure_copy_recursive(const char *source, const char *destination, const CopySkipList *skip) {
  struct stat st;
  if (lstat(source, &st) != 0) {
    RunLog::Instance().Write("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d",
                             source, -1, errno);
    return RESULT_READ_FAILED;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(source, destination);
  // The status just read serves the file copy too.
  if (!S_ISDIR(st.st_mode)) return CopyFile(source, destination, &st);

  int made = mkdir(destination, st.st_mode);
  if (made != 0 && errno != EEXIST) {
    RunLog::Instance().Write(
        "ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d",
        destination, -1, errno);
    return RESULT_WRITE_FAILED;
  }

  DIR *dir = opendir(source);
  if (!dir) {
    RunLog::Instance().Write("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d",
                             source, made, errno);
    return RESULT_READ_FAILED;
  }

  int rv = RESULT_OK;
  char childSource[kPathBufferSize];
  char childDestination[kPathBufferSize];
  // The end of the directory and a failed read both give no entry; only
  // errno tells them apart, and a failed read must not pass for a
  // complete copy.
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (!entry) {
      if (errno != 0) {
        RunLog::Instance().Write("ensure_copy_recursive: failed to read the directory: %s, err: %d",
                                 source, errno);
        rv = RESULT_READ_FAILED;
      }
      break;
    }
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    if (!ChildPath(source, entry->d_name, childSource)) {
      rv = RESULT_NAME_TOO_LONG;
      break;
    }
    if (IsSkipped(childSource, skip)) continue;
    if (!ChildPath(destination, entry->d_name, childDestination)) {
      rv = RESULT_NAME_TOO_LONG;
      break;
    }
    rv = ensure_copy_recursive(childSource, childDestination, skip);
    if (rv != RESULT_OK) break;
  }
  closedir(dir);
  return rv;
}

// Copies what is left of in into out through a buffer of kCopyBufferSize
// bytes: the way for files that the in-kernel copy does not take. Each
// side names its failure in its own words.
static int CopyThroughBuffer(int in, int out, const char *source, const char *destination) {
  char *buffer = (char *)malloc(kCopyBufferSize);
  if (!buffer) return RESULT_NO_MEMORY;

  int rv = RESULT_OK;
  for (;;) {
    ssize_t count = read(in, buffer, kCopyBufferSize);
    if (count < 0) {
      RunLog::Instance().Write("ensure_copy: failed to read the file: %s, err: %d", source, errno);
      rv = RESULT_READ_FAILED;
      break;
    }
    if (count == 0) break;
    // A write may take part of the bytes; one that takes none ends the copy.
    for (ssize_t done = 0; done < count && rv == RESULT_OK;) {
      ssize_t written = write(out, buffer + done, (size_t)(count - done));
      if (written <= 0) {
        RunLog::Instance().Write("ensure_copy: failed to write the file: %s, err: %d", destination,
                                 errno);
        rv = RESULT_WRITE_FAILED;
      } else {
        done += written;
      }
    }
    if (rv != RESULT_OK) break;
  }
  free(buffer);
  return rv;
}

// Most bytes asked of one in-kernel copy call; the kernel takes less at a
// time, and the size fits a 32-bit size_t.
constexpr size_t kKernelCopyChunk = (size_t)1 << 30;

// Copies the content of the source file, size bytes by its status, into
// the new destination. The kernel copies the data itself, without passing
// it through this process. Where it will not, the rest is copied through
// the buffer: when the call is missing (an old kernel, some emulators) or
// refused (file systems it cannot copy between), when it copies nothing of
// a file that is not empty, and for a file whose status says it is empty
// (which may still yield bytes when read). The buffer also takes over
// after any other failure: the in-kernel copy cannot say which side
// failed, a read or a write can, and so the result code and message are
// those of the side that fails.
static int CopyContent(int in, int out, off_t size, const char *source, const char *destination) {
  if (size > 0) {
    bool first = true;
    for (;;) {
      ssize_t copied = copy_file_range(in, nullptr, out, nullptr, kKernelCopyChunk, 0);
      if (copied > 0) {
        first = false;
        continue;
      }
      // The end of the file, once the first call has copied something.
      if (copied == 0 && !first) return RESULT_OK;
      break;
    }
  }
  return CopyThroughBuffer(in, out, source, destination);
}

// Opens the destination for writing, created or truncated, with exactly
// the source's mode word (file type included), as a writing open of
// open_with_mode does: an existing file without owner write permission is
// made writable first, and the mode is forced even when the open fails.
// A new file is created with the source's permission bits, so that the
// mode change is only made when the umask or an older file leaves other
// bits. The descriptor, or -1 with errno set.
static int OpenDestination(const char *destination, mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = open(destination, flags, mode & 07777);
  if (fd < 0 && errno == EACCES) {
    make_owner_writable(destination);
    fd = open(destination, flags, mode & 07777);
  }
  if (fd < 0) {
    // The open's errno is the one that tells why the copy failed.
    int error = errno;
    (void)chmod(destination, mode);
    errno = error;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_mode == mode) return fd;
  if (fchmod(fd, mode & 07777) == 0 && fstat(fd, &st) == 0) {
    if (st.st_mode == mode) return fd;
    // Part of the mode was not given (a set-group-ID bit of a group the
    // process is not in), or the mode word describes no regular file.
    errno = EPERM;
  }
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Copies the regular file (or whatever else is not a directory or a link)
// whose status the caller read.
static int CopyFile(const char *source, const char *destination, const struct stat *st) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    RunLog::Instance().Write("ensure_copy: failed to open the file for reading: %s, err: %d",
                             source, errno);
    return RESULT_READ_FAILED;
  }
  int out = OpenDestination(destination, st->st_mode);
  if (out < 0) {
    RunLog::Instance().Write("ensure_copy: failed to open the file for writing: %s, err: %d",
                             destination, errno);
    close(in);
    return RESULT_WRITE_FAILED;
  }

  int rv = CopyContent(in, out, st->st_size, source, destination);
  close(in);
  // Writing takes the set-user-ID and set-group-ID bits away (unless the
  // writer may keep them): only a mode that has one needs setting again.
  int modeSet = 0;
  if (rv == RESULT_OK && (st->st_mode & (S_ISUID | S_ISGID)))
    modeSet = fchmod(out, st->st_mode & 07777);
  if (close(out) != 0 && rv == RESULT_OK) {
    RunLog::Instance().Write("ensure_copy: failed to write the file: %s, err: %d", destination,
                             errno);
    rv = RESULT_WRITE_FAILED;
  }
  if (rv != RESULT_OK) return rv;
  return modeSet;
}

int ensure_copy(const char *source, const char *destination) {
  struct stat st;
  if (lstat(source, &st) != 0) {
    RunLog::Instance().Write("ensure_copy: failed to read file status info: %s, err: %d", source,
                             errno);
    return RESULT_READ_FAILED;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(source, destination);
  return CopyFile(source, destination, &st);
}

int ensure_copy_symlink(const char *source, const char *destination) {
  char target[kMaxLinkTarget + 1];
  memset(target, 0, sizeof(target));
  if (readlink(source, target, kMaxLinkTarget) < 0) {
    RunLog::Instance().Write("ensure_copy_symlink: failed to read the link: %s, err: %d", source,
                             errno);
    return RESULT_READ_FAILED;
  }
  if (symlink(target, destination) != 0) {
    RunLog::Instance().Write(
        "ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d", destination,
        target, errno);
    return RESULT_READ_FAILED;
  }
  return RESULT_OK;
}
