#include "fileops/recursive_copy.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/copy_stream.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/file_helpers.h"

static bool IsSkipped(const char *path, const CopySkipList *skip) {
  return strcasecmp(path, skip->paths[0]) == 0 || strcasecmp(path, skip->paths[1]) == 0;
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
  if (!S_ISDIR(st.st_mode)) return ensure_copy(source, destination);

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

// Copies the content of one open file into another.
static int CopyContent(FILE *in, FILE *out, const char *source, const char *destination) {
  char *buffer = (char *)malloc(kCopyBufferSize);
  if (!buffer) return RESULT_NO_MEMORY;

  int rv = RESULT_OK;
  int step = copy_stream(in, out, buffer, kCopyBufferSize);
  if (step == COPY_STREAM_READ) {
    RunLog::Instance().Write("ensure_copy: failed to read the file: %s, err: %d", source, errno);
    rv = RESULT_READ_FAILED;
  } else if (step == COPY_STREAM_WRITE) {
    RunLog::Instance().Write("ensure_copy: failed to write the file: %s, err: %d", destination,
                             errno);
    rv = RESULT_WRITE_FAILED;
  }
  free(buffer);
  return rv;
}

int ensure_copy(const char *source, const char *destination) {
  struct stat st;
  if (lstat(source, &st) != 0) {
    RunLog::Instance().Write("ensure_copy: failed to read file status info: %s, err: %d", source,
                             errno);
    return RESULT_READ_FAILED;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(source, destination);

  FILE *in = open_with_mode(source, "rb", st.st_mode);
  if (!in) {
    RunLog::Instance().Write("ensure_copy: failed to open the file for reading: %s, err: %d",
                             source, errno);
    return RESULT_READ_FAILED;
  }
  FILE *out = open_with_mode(destination, "wb", st.st_mode);
  if (!out) {
    RunLog::Instance().Write("ensure_copy: failed to open the file for writing: %s, err: %d",
                             destination, errno);
    fclose(in);
    return RESULT_WRITE_FAILED;
  }

  int rv = CopyContent(in, out, source, destination);
  fclose(in);
  // The last buffered bytes reach the file here.
  if (fclose(out) != 0 && rv == RESULT_OK) {
    RunLog::Instance().Write("ensure_copy: failed to write the file: %s, err: %d", destination,
                             errno);
    rv = RESULT_WRITE_FAILED;
  }
  if (rv != RESULT_OK) return rv;
  return chmod(destination, st.st_mode);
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
