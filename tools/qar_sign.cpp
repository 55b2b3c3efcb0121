// qar -g and qar -S: key pairs for signing archives, and signatures added
// to an archive that exists already.
#include <cstdio>

#include "archive/signing_keys.h"
#include "qar.h"

int KeygenMode(const char *secretPath, const char *publicPath) {
  const char *why;
  if (!MakeKeyPair(secretPath, publicPath, &why)) {
    fprintf(stderr, "qar: cannot make the key pair %s, %s: %s\n", secretPath, publicPath, why);
    return kExitFailure;
  }
  return kExitOk;
}

int SignMode(const char *archivePath, const SecretKey *keys, int keyCount) {
  if (!IsReadableArchive(archivePath)) return kExitFailure;
  const char *why;
  if (!SignArchive(archivePath, keys, keyCount, &why)) {
    fprintf(stderr, "qar: %s: %s\n", archivePath, why);
    return kExitFailure;
  }
  return kExitOk;
}
