#include "archive/archive_identity.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Bytes read at a time.
constexpr size_t kIdentityReadSize = 65536;

bool IdentifyArchive(int fd, ArchiveIdentity *identity) {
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
