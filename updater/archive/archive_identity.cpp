#include "archive/archive_identity.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive_signing.h"
#include "archive/signature_area.h"
#include "base/hex_digits.h"

// Bytes read at a time.
constexpr size_t kIdentityReadSize = 65536;

bool DigestWholeFile(int fd, uint64_t *size, unsigned char digest[kArchiveDigestSize]) {
  if (sodium_init() < 0) {
    errno = ENOSYS;
    return false;
  }
  unsigned char *buffer = static_cast<unsigned char *>(malloc(kIdentityReadSize));
  if (!buffer) {
    errno = ENOMEM;
    return false;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kArchiveDigestSize);
  uint64_t done = 0;
  ssize_t got;
  while ((got = pread(fd, buffer, kIdentityReadSize, static_cast<off_t>(done))) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    crypto_generichash_update(&state, buffer, static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  int error = errno;
  free(buffer);
  if (got != 0) {
    errno = error;
    return false;
  }
  *size = done;
  crypto_generichash_final(&state, digest, kArchiveDigestSize);
  return true;
}

bool SameArchive(const ArchiveIdentity *a, const ArchiveIdentity *b) {
  return a->size == b->size && memcmp(a->digest, b->digest, kArchiveDigestSize) == 0;
}

void FormatArchiveField(const ArchiveIdentity *archive, char *field) {
  int at = snprintf(field, kArchiveFieldSize, "%" PRIu64 " ", archive->size);
  FormatHexDigits(archive->digest, kArchiveDigestSize, field + at);
}

bool ParseArchiveField(const char *field, ArchiveIdentity *archive) {
  char again[kArchiveFieldSize];
  uint64_t size;
  char tail;
  if (sscanf(field, "%" SCNu64 "%c", &size, &tail) != 2 || tail != ' ') return false;
  const char *hex = strchr(field, ' ') + 1;
  if (strlen(hex) != 2 * kArchiveDigestSize ||
      !ParseHexDigits(hex, kArchiveDigestSize, archive->digest))
    return false;
  archive->size = size;
  // Leading zeros, signs or blanks that sscanf lets by.
  FormatArchiveField(archive, again);
  return strcmp(again, field) == 0;
}

bool IdentifyArchive(int fd, ArchiveIdentity *identity) {
  SignatureArea *area = static_cast<SignatureArea *>(malloc(sizeof(SignatureArea)));
  if (!area) {
    errno = ENOMEM;
    return false;
  }
  const char *why = "";
  bool identified = false;
  if (ReadSignatureArea(fd, area, &why)) {
    // A read failure is the disk's; anything else the index's, which the
    // whole file then stands for.
    identified = DigestArchiveIdentity(fd, area, identity, &why);
    if (!identified && why == kArchiveReadFailure) {
      free(area);
      errno = EIO;
      return false;
    }
  }
  free(area);
  // The whole file stands for an archive whose signature area cannot be
  // read (an updater without keys applies it all the same).
  return identified || DigestWholeFile(fd, &identity->size, identity->digest);
}
