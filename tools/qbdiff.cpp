// qbdiff: writes the binary patch that turns OLD into NEW.
//
// The patch holds the header (magic, the old file's length and CRC-32,
// the new file's length, the three block lengths), then the control,
// diff and extra blocks. It is written under a temporary name beside
// PATCH and renamed into place only when complete, so a failure never
// leaves a partial patch. Messages go to standard error.
#include "qbdiff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/big_endian.h"
#include "archive/crc32.h"
#include "archive/patch.h"
#include "tool_exit.h"

static const char kUsage[] =
    "Usage: qbdiff OLD NEW PATCH\n"
    "       qbdiff -h\n"
    "Writes to PATCH the binary patch that turns the file OLD into the file\n"
    "NEW, for the updater's patch actions.\n"
    "\n"
    "OLD must be smaller than 2 GiB and NEW smaller than 4 GiB.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// An input file, open, with its length.
struct InputFile {
  const char *path;
  int fd;
  uint64_t length;
};

// Opens the file and takes its length, refusing what a patch cannot
// carry. False after a message.
static bool OpenInput(const char *path, uint64_t limit, const char *tooLarge, InputFile *file) {
  file->path = path;
  file->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    int error = errno;
    fprintf(stderr, "qbdiff: %s: %s\n", path, strerror(error));
    return false;
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    int error = errno;
    fprintf(stderr, "qbdiff: %s: %s\n", path, strerror(error));
  } else if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "qbdiff: %s: not a regular file\n", path);
  } else if ((uint64_t)st.st_size > limit) {
    fprintf(stderr, "qbdiff: %s: %s\n", path, tooLarge);
  } else {
    file->length = (uint64_t)st.st_size;
    return true;
  }
  close(file->fd);
  file->fd = -1;
  return false;
}

// Reads the whole open file into a new buffer (at least one byte long,
// so an empty file has one too). Null after a message.
static unsigned char *ReadInput(const InputFile *file) {
  if (file->length >= SIZE_MAX) {
    fprintf(stderr, "qbdiff: %s: not enough memory to read the file\n", file->path);
    return nullptr;
  }
  unsigned char *bytes = (unsigned char *)malloc((size_t)file->length + 1);
  if (!bytes) {
    fprintf(stderr, "qbdiff: %s: not enough memory to read the file\n", file->path);
    return nullptr;
  }
  uint64_t done = 0;
  while (done < file->length) {
    uint64_t ask = file->length - done;
    if (ask > 0x40000000) ask = 0x40000000;
    ssize_t got = read(file->fd, bytes + done, (size_t)ask);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int error = errno;
      if (got < 0)
        fprintf(stderr, "qbdiff: %s: %s\n", file->path, strerror(error));
      else
        fprintf(stderr, "qbdiff: %s: the file got shorter while it was read\n", file->path);
      free(bytes);
      return nullptr;
    }
    done += (uint64_t)got;
  }
  return bytes;
}

// Writes header and blocks to the stream; false when a write fails.
static bool WritePatch(FILE *stream, const unsigned char *oldBytes, uint64_t oldLength,
                       uint64_t newLength, const PatchBlocks *blocks) {
  unsigned char header[kPatchHeaderSize];
  memcpy(header, kPatchMagic, kPatchMagicSize);
  WriteBigEndian32(header + 8, (uint32_t)oldLength);
  WriteBigEndian32(header + 12, ComputeCrc32(oldBytes, (size_t)oldLength));
  WriteBigEndian32(header + 16, (uint32_t)newLength);
  WriteBigEndian32(header + 20, (uint32_t)blocks->control.length);
  WriteBigEndian32(header + 24, (uint32_t)blocks->diff.length);
  WriteBigEndian32(header + 28, (uint32_t)blocks->extra.length);
  const ByteBlock *parts[] = {&blocks->control, &blocks->diff, &blocks->extra};
  if (fwrite(header, 1, sizeof(header), stream) != sizeof(header)) return false;
  for (const ByteBlock *part : parts)
    if (part->length > 0 && fwrite(part->bytes, 1, part->length, stream) != part->length)
      return false;
  return true;
}

// Writes the patch under a temporary name beside the patch path and
// renames it into place. False after a message; nothing is left behind.
static bool SavePatch(const char *patchPath, const unsigned char *oldBytes, uint64_t oldLength,
                      uint64_t newLength, const PatchBlocks *blocks) {
  char temporary[PATH_MAX];
  if ((size_t)snprintf(temporary, sizeof(temporary), "%s.XXXXXX", patchPath) >= sizeof(temporary)) {
    fprintf(stderr, "qbdiff: %s: the path is too long\n", patchPath);
    return false;
  }
  int fd = mkstemp(temporary);
  if (fd < 0) {
    int error = errno;
    fprintf(stderr, "qbdiff: cannot create a file beside %s: %s\n", patchPath, strerror(error));
    return false;
  }
  // mkstemp makes the file private; a patch is an ordinary file.
  mode_t mask = umask(0);
  umask(mask);
  FILE *stream = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
  if (!stream) {
    int error = errno;
    fprintf(stderr, "qbdiff: %s: %s\n", temporary, strerror(error));
    close(fd);
    unlink(temporary);
    return false;
  }
  bool written = WritePatch(stream, oldBytes, oldLength, newLength, blocks);
  int error = errno;
  if (fclose(stream) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    fprintf(stderr, "qbdiff: cannot write %s: %s\n", temporary, strerror(error));
    unlink(temporary);
    return false;
  }
  if (rename(temporary, patchPath) != 0) {
    error = errno;
    fprintf(stderr, "qbdiff: cannot rename %s to %s: %s\n", temporary, patchPath, strerror(error));
    unlink(temporary);
    return false;
  }
  return true;
}

// Reads both files, diffs them and saves the patch.
static int MakePatch(const InputFile *oldFile, const InputFile *newFile, const char *patchPath) {
  unsigned char *oldBytes = ReadInput(oldFile);
  unsigned char *newBytes = oldBytes ? ReadInput(newFile) : nullptr;
  if (!newBytes) {
    free(oldBytes);
    return kExitFailure;
  }

  int status = kExitFailure;
  PatchBlocks blocks;
  if (DiffFiles(oldBytes, oldFile->length, newBytes, newFile->length, &blocks) != 0)
    fprintf(stderr, "qbdiff: not enough memory to compare %s with %s\n", oldFile->path,
            newFile->path);
  else if (blocks.control.length > UINT32_MAX)
    fprintf(stderr,
            "qbdiff: the control block would be 4 GiB or more, more than a patch can "
            "carry\n");
  else if (SavePatch(patchPath, oldBytes, oldFile->length, newFile->length, &blocks))
    status = kExitOk;
  FreePatchBlocks(&blocks);
  free(oldBytes);
  free(newBytes);
  return status;
}

int main(int argc, char **argv) {
  opterr = 0;
  int option;
  bool help = false;
  while ((option = getopt(argc, argv, "h")) != -1) {
    if (option == 'h')
      help = true;
    else
      return UsageError("qbdiff", nullptr, "unknown option -%c", optopt);
  }
  if (help) {
    return ShowHelp(kUsage);
  }
  if (argc - optind != 3) return UsageError("qbdiff", nullptr, "give OLD, NEW and PATCH");

  InputFile oldFile = {}, newFile = {};
  if (!OpenInput(argv[optind], kMaxPatchSourceLength,
                 "the old file is 2 GiB or more; a patch cannot reach across it", &oldFile))
    return kExitFailure;
  if (!OpenInput(argv[optind + 1], kMaxPatchResultLength,
                 "the new file is 4 GiB or more, more than a patch can carry", &newFile)) {
    close(oldFile.fd);
    return kExitFailure;
  }
  int status = MakePatch(&oldFile, &newFile, argv[optind + 2]);
  close(oldFile.fd);
  close(newFile.fd);
  return status;
}
