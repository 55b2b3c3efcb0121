// qar -c: an archive from files. With -j each file is first compressed
// into a staging folder beside the archive, under the same relative name
// and with the same permission bits, and the archive is made from there,
// so that the items carry the names given and bzip2 streams as content.
#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive_maintenance.h"
#include "item_compress.h"
#include "qar.h"


// Checks that every file can become an item: a relative name without
// "..", naming a regular file (links followed).
static bool CheckFiles(int fileCount, char **files) {
  for (int i = 0; i < fileCount; ++i) {
    if (!IsExtractableItemName(files[i])) {
      fprintf(stderr, "qar: %s: item names must be relative and without \"..\"\n", files[i]);
      return false;
    }
    struct stat st;
    if (stat(files[i], &st) != 0) {
      int error = errno;
      fprintf(stderr, "qar: %s: %s\n", files[i], strerror(error));
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      fprintf(stderr, "qar: %s: not a regular file\n", files[i]);
      return false;
    }
  }
  return true;
}

// Writes the compressed content of the file into the staging folder under
// the same name, with the file's permission bits.
static bool StageCompressed(const char *stage, const char *name) {
  char staged[PATH_MAX];
  if ((size_t)snprintf(staged, sizeof(staged), "%s/%s", stage, name) >= sizeof(staged)) {
    fprintf(stderr, "qar: %s: the path is too long\n", name);
    return false;
  }
  // The staging folder is new and only holds what is made here, so the
  // directories above the name can be made plainly.
  MakeParentDirs(staged);

  struct stat st;
  FILE *in = fopen(name, "rb");
  if (!in || fstat(fileno(in), &st) != 0) {
    int error = errno;
    fprintf(stderr, "qar: %s: %s\n", name, strerror(error));
    if (in) fclose(in);
    return false;
  }
  int fd = open(staged, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!out) {
    int error = errno;
    fprintf(stderr, "qar: cannot write %s: %s\n", staged, strerror(error));
    if (fd >= 0) close(fd);
    fclose(in);
    return false;
  }

  bool ok = Compress(in, out);
  // The item keeps the file's permission bits, whatever the umask says.
  if (fchmod(fileno(out), st.st_mode & 0777) != 0) ok = false;
  if (fclose(out) != 0) ok = false;
  fclose(in);
  if (!ok) fprintf(stderr, "qar: %s: could not be compressed\n", name);
  return ok;
}

// Removes the first count staged files, the directories made above them,
// and the staging folder.
static void RemoveStage(const char *stage, char **files, int count) {
  char path[PATH_MAX];
  for (int i = 0; i < count; ++i) {
    snprintf(path, sizeof(path), "%s/%s", stage, files[i]);
    unlink(path);
    // Directories from the deepest up; those still in use stay for now.
    for (char *slash = strrchr(path, '/'); slash && (size_t)(slash - path) > strlen(stage);
         slash = strrchr(path, '/')) {
      *slash = '\0';
      rmdir(path);
    }
  }
  if (rmdir(stage) != 0) fprintf(stderr, "qar: warning: could not remove %s\n", stage);
}

int CreateMode(const char *archivePath, const ProductInfo *info, bool compress, int fileCount,
               char **files) {
  if (!CheckFiles(fileCount, files)) return kExitFailure;

  if (!compress) {
    if (CreateArchive(archivePath, fileCount, files, info) != 0) {
      fprintf(stderr, "qar: could not create %s\n", archivePath);
      return kExitFailure;
    }
    return kExitOk;
  }

  char stage[PATH_MAX];
  if ((size_t)snprintf(stage, sizeof(stage), "%s.stage-XXXXXX", archivePath) >= sizeof(stage)) {
    fprintf(stderr, "qar: %s: the path is too long\n", archivePath);
    return kExitFailure;
  }
  if (!mkdtemp(stage)) {
    int error = errno;
    fprintf(stderr, "qar: cannot make a staging folder beside %s: %s\n", archivePath,
            strerror(error));
    return kExitFailure;
  }

  int status = kExitOk;
  int staged = 0;
  while (staged < fileCount && status == kExitOk) {
    if (!StageCompressed(stage, files[staged])) status = kExitFailure;
    ++staged;
  }
  if (status == kExitOk) {
    if (chdir(stage) != 0) {
      int error = errno;
      fprintf(stderr, "qar: cannot enter %s: %s\n", stage, strerror(error));
      status = kExitFailure;
    } else if (CreateArchive(archivePath, fileCount, files, info) != 0) {
      fprintf(stderr, "qar: could not create %s\n", archivePath);
      status = kExitFailure;
    }
  }
  RemoveStage(stage, files, staged);
  return status;
}
