#include "archive/archive_identity.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/archive_signing.h"
#include "archive/signature_area.h"

// Bytes read at a time.
constexpr size_t kIdentityReadSize = 65536;

// The digest of every byte of the file, for an archive whose signature
// area cannot be read (an updater without keys applies it all the same).
static bool IdentifyWholeFile(int fd, ArchiveIdentity *identity) {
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
  uint64_t size = 0;
  ssize_t got;
  while ((got = pread(fd, buffer, kIdentityReadSize, static_cast<off_t>(size))) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    crypto_generichash_update(&state, buffer, static_cast<size_t>(got));
    size += static_cast<uint64_t>(got);
  }
  int error = errno;
  free(buffer);
  if (got != 0) {
    errno = error;
    return false;
  }
  identity->size = size;
  crypto_generichash_final(&state, identity->digest, kArchiveDigestSize);
  return true;
}

bool SameArchive(const ArchiveIdentity *a, const ArchiveIdentity *b) {
  return a->size == b->size && memcmp(a->digest, b->digest, kArchiveDigestSize) == 0;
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
  return identified || IdentifyWholeFile(fd, identity);
}
