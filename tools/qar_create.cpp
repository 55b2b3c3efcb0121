// qar -c: an archive from files. With -j each file is first compressed
// into a staging folder beside the archive, under the same relative name
// and with the same permission bits, and the archive is made from there,
// so that the items carry the names given and bzip2 streams as content.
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
static bool StageFile(const char *stage, const char *name) {
  char staged[PATH_MAX];
  if ((size_t)snprintf(staged, sizeof(staged), "%s/%s", stage, name) >= sizeof(staged)) {
    fprintf(stderr, "qar: %s: the path is too long\n", name);
    return false;
  }
  struct stat st;
  FILE *in = fopen(name, "rb");
  if (!in || fstat(fileno(in), &st) != 0) {
    int error = errno;
    fprintf(stderr, "qar: %s: %s\n", name, strerror(error));
    if (in) fclose(in);
    return false;
  }
  // The item keeps the file's permission bits, whatever the umask says.
  bool ok = StageCompressed("qar", in, staged, st.st_mode & 0777, name, nullptr);
  fclose(in);
  return ok;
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
  for (int i = 0; i < fileCount && status == kExitOk; ++i)
    if (!StageFile(stage, files[i])) status = kExitFailure;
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
  if (!RemoveStage(stage)) fprintf(stderr, "qar: warning: could not remove %s\n", stage);
  return status;
}
