// qar -v and the signature list of qar -i: the signatures of an archive
// checked against public keys from key files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "archive/signing_keys.h"
#include "base/result_codes.h"
#include "qar.h"

// Each file's keys are stored right after the previous file's, with only the remaining capacity
// passed on, so the result is the total over all paths. The first file that fails ends the read
// with -1 after a message naming it.
int ReadPublicKeyFiles(const char *const *paths, int count, PublicKey *keys, int capacity) {
  int total = 0;
  for (int i = 0; i < count; ++i) {
    const char *why;
    int read = ReadPublicKeys(paths[i], keys + total, capacity - total, &why);
    if (read < 0) {
      fprintf(stderr, "qar: %s: %s\n", paths[i], why);
      return -1;
    }
    total += read;
  }
  return total;
}

// Opens the archive for reading; -1 after a message.
static int OpenForCheck(const char *archivePath) {
  int fd = open(archivePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first, as fprintf may change it.
    int error = errno;
    fprintf(stderr, "qar: %s: %s\n", archivePath, strerror(error));
  }
  return fd;
}

// The descriptor is closed as soon as the check is done. A signed archive gives kExitOk and a read
// failure gives kExitFailure directly; every other verdict prints its own message and takes its
// exit status from SignatureVerdictResult.
int VerifyMode(const char *archivePath, const PublicKey *keys, int keyCount) {
  int fd = OpenForCheck(archivePath);
  if (fd < 0) return kExitFailure;
  SignatureCheck check;
  const char *why;
  SignatureVerdict verdict = CheckArchiveSignatures(fd, keys, keyCount, &check, &why);
  close(fd);
  switch (verdict) {
    case VERDICT_SIGNED:
      return kExitOk;
    case VERDICT_READ_FAILED:
      fprintf(stderr, "qar: %s: %s\n", archivePath, why);
      return kExitFailure;
    case VERDICT_DAMAGED:
      fprintf(stderr, "qar: %s: %s\n", archivePath, why);
      break;
    case VERDICT_BAD_SIGNATURE:
      fprintf(stderr, "qar: %s: a signature by a given key does not verify\n", archivePath);
      break;
    case VERDICT_UNKNOWN_ALGORITHM:
      fprintf(stderr, "qar: %s: signed only with algorithms qar does not know\n", archivePath);
      break;
    case VERDICT_NOT_SIGNED:
      fprintf(stderr, "qar: %s: not signed by any given key\n", archivePath);
      break;
  }
  return SignatureVerdictResult(verdict);
}

// With checkKeys, a bad signature, an unknown algorithm or a missing signer still returns true,
// since the list can still be shown; only a damaged archive or a read failure gives false. Without
// checkKeys only check->area is passed on, so the states are not filled.
bool ReadSignatures(const char *archivePath, const PublicKey *keys, int keyCount, bool checkKeys,
                    SignatureCheck *check) {
  int fd = OpenForCheck(archivePath);
  if (fd < 0) return false;
  const char *why = "";
  bool ok;
  if (checkKeys) {
    SignatureVerdict verdict = CheckArchiveSignatures(fd, keys, keyCount, check, &why);
    ok = verdict != VERDICT_DAMAGED && verdict != VERDICT_READ_FAILED;
  } else {
    ok = ReadSignatureArea(fd, &check->area, &why);
  }
  close(fd);
  if (!ok) fprintf(stderr, "qar: %s: %s\n", archivePath, why);
  return ok;
}

static const char *StateText(SignatureState state) {
  switch (state) {
    case SIGNATURE_VALID:
      return "valid";
    case SIGNATURE_INVALID:
      return "does not verify";
    case SIGNATURE_UNKNOWN_KEY:
      return "key not given";
    case SIGNATURE_UNKNOWN_ALGORITHM:
      // This state, and any value outside the listed ones, falls through to the final return.
      break;
  }
  return "unknown algorithm";
}

void PrintSignatures(const SignatureCheck *check, bool withStates) {
  for (uint32_t n = 0; n < check->area.count; ++n) {
    const SignatureEntry *entry = &check->area.entries[n];
    printf("signature %" PRIu32 ": ", n + 1);
    // Only Ed25519ph signers are shown as key text; any other algorithm is printed as its
    // identifier in eight hex digits, such as 0x0000002a. withStates needs a check whose states
    // were filled.
    if (entry->algorithm == kSignatureAlgorithmEd25519ph) {
      char text[kPublicKeyTextSize];
      FormatSigner(entry, text);
      printf("ed25519ph %s", text);
    } else {
      printf("0x%08" PRIx32, entry->algorithm);
    }
    if (withStates) printf(": %s", StateText(check->states[n]));
    putchar('\n');
  }
}
