#include "archive/archive_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "archive/crc32.h"

// Bytes read at a time.
constexpr size_t kIdentityReadSize = 65536;

bool IdentifyArchive(const char *path, ArchiveIdentity *identity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char *buffer = static_cast<unsigned char *>(malloc(kIdentityReadSize));
  if (!buffer) {
    close(fd);
    return false;
  }
  uint64_t size = 0;
  uint32_t crc = kCrc32Start;
  ssize_t got;
  while ((got = read(fd, buffer, kIdentityReadSize)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    crc = UpdateCrc32(crc, buffer, static_cast<size_t>(got));
    size += static_cast<uint64_t>(got);
  }
  free(buffer);
  close(fd);
  if (got != 0) return false;
  identity->size = size;
  identity->crc = ~crc;
  return true;
}
