/*
 * Reads secret signing keys from files, signs a finished archive with them, and refuses an archive
 * name that is a symbolic link. Each failure prints a message naming the path and returns false.
 * Keys already read are wiped on failure, and a failed signing removes the archive.
 */
#include "tool_signing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/signing_keys.h"
#include "printable_name.h"

bool ReadSigningKeys(const char *program, const char *const *paths, int count, SecretKey *keys) {
  for (int i = 0; i < count; ++i) {
    const char *why;
    if (!ReadSecretKey(paths[i], &keys[i], &why)) {
      PrintPathMessage(program, paths[i], why);
      // i + 1 also wipes the key whose read failed, which may be partly filled.
      WipeSigningKeys(keys, i + 1);
      return false;
    }
  }
  return true;
}

void WipeSigningKeys(SecretKey *keys, int count) {
  for (int i = 0; i < count; ++i) WipeSecretKey(&keys[i]);
}

bool CheckSignedArchiveName(const char *program, const char *archivePath) {
  struct stat st;
  if (lstat(archivePath, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  PrintPathMessage(program, archivePath, kArchiveNameIsALink);
  return false;
}

bool SignNewArchive(const char *program, const char *archivePath, const SecretKey *keys,
                    int count) {
  const char *why;
  if (SignArchive(archivePath, keys, count, &why)) return true;
  PrintPathMessage(program, archivePath, why);
  // ENOENT means the archive is already gone, so no warning is printed.
  if (unlink(archivePath) != 0 && errno != ENOENT) {
    int error = errno;
    flockfile(stderr);
    fprintf(stderr, "%s: warning: could not remove ", program);
    PrintName(stderr, archivePath);
    fprintf(stderr, ": %s\n", strerror(error));
    funlockfile(stderr);
  }
  return false;
}
