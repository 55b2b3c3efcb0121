#include "archive/archive_maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "archive/big_endian.h"
#include "base/copy_stream.h"
#include "base/make_parent_dirs.h"

// Bytes before the first additional block in an archive that CreateArchive
// writes: magic, index offset, archive size, signature and block counts.
constexpr int64_t kCreatedHeadSize = 24;
// Bytes of an index entry besides the name: offset, length, mode, NUL.
constexpr size_t kIndexEntryOverhead = kIndexEntryHeadSize + 1;

// Finds the product information block among the additional blocks, from
// the stream's first block on, and writes the new block over it.
static int RewriteProductInfoBlock(FILE *stream, uint32_t blockCount, int64_t blocksOffset,
                                   const ProductInfo *info) {
  if (fseeko(stream, (off_t)blocksOffset, SEEK_SET) != 0) {
    fprintf(stderr, "ERROR: could not seek to additional blocks\n");
    return -1;
  }
  for (uint32_t i = 0; i < blockCount; ++i) {
    off_t blockPosition = ftello(stream);
    uint32_t size, id;
    if (blockPosition < 0 || !ReadBigEndian32(stream, &size) || !ReadBigEndian32(stream, &id))
      return -1;

    if (id == kProductInfoBlockId) {
      // A block of another size cannot take the 104 bytes that are written
      // in its place without damaging what follows it or leaving debris.
      if (size != kProductInfoBlockSize) {
        fprintf(stderr, "ERROR: Cannot refresh a Product Information Block of %" PRIu32 " bytes\n",
                size);
        return -1;
      }
      if (fseeko(stream, blockPosition, SEEK_SET) != 0) {
        fprintf(stderr, "Could not seek back to Product Information Block\n");
        return -1;
      }
      if (WriteProductInfoBlock(stream, nullptr, info) != 0) {
        fprintf(stderr, "Could not concat Product Information Block\n");
        return -1;
      }
      return 0;
    }

    // A size below the block's own head would lead back over the blocks.
    if (size < kBlockHeadSize || fseeko(stream, (off_t)(size - kBlockHeadSize), SEEK_CUR) != 0) {
      fprintf(stderr, "ERROR: Could not seek past current block.\n");
      return -1;
    }
  }
  fprintf(stderr, "ERROR: Could not refresh because block does not exist\n");
  return -1;
}

int RefreshProductInfo(const char *archivePath, const ProductInfo *info) {
  bool hasSignatureArea, hasAdditionalBlocks;
  uint32_t signatureCount, blockCount;
  int64_t blocksOffset;
  if (ReadArchiveInfoFromPath(archivePath, &hasSignatureArea, &signatureCount, &hasAdditionalBlocks,
                              &blockCount, &blocksOffset) != 0) {
    fprintf(stderr, "ERROR: Could not obtain QAR information.\n");
    return -1;
  }
  if (hasSignatureArea && signatureCount > 0) {
    fprintf(stderr, "ERROR: Cannot refresh a signed QAR\n");
    return -1;
  }

  FILE *stream = fopen(archivePath, "rb+");
  if (!stream) {
    fprintf(stderr, "ERROR: could not open target file: %s\n", archivePath);
    return -1;
  }
  int rv = RewriteProductInfoBlock(stream, blockCount, blocksOffset, info);
  // The new block is still in the stream's buffer: it reaches the file
  // only here, and a failure here means it did not.
  if (fclose(stream) != 0 && rv == 0) {
    fprintf(stderr, "Could not concat Product Information Block\n");
    rv = -1;
  }
  return rv;
}

// Appends the index entry of a file to the builder, growing the buffer to
// whole steps when the entry does not fit.
static bool AppendIndexEntry(IndexBuilder *builder, const char *path, const struct stat *st) {
  size_t nameLength = strlen(path);
  size_t entrySize = nameLength + kIndexEntryOverhead;
  if (builder->capacity - builder->used < entrySize) {
    size_t capacity =
        (builder->used + entrySize) / kIndexGrowthStep * kIndexGrowthStep + kIndexGrowthStep;
    char *entries = (char *)realloc(builder->entries, capacity);
    if (!entries) return false;
    builder->entries = entries;
    builder->capacity = capacity;
  }
  char *entry = builder->entries + builder->used;
  WriteBigEndian32((unsigned char *)entry, (uint32_t)builder->dataOffset);
  WriteBigEndian32((unsigned char *)entry + 4, (uint32_t)st->st_size);
  WriteBigEndian32((unsigned char *)entry + 8, (uint32_t)(st->st_mode & 0777));
  memcpy(entry + kIndexEntryHeadSize, path, nameLength + 1);
  builder->used += entrySize;
  return true;
}

// Everything of CreateArchive after the file is created. False on the
// first failure; the caller removes the file then.
static bool WriteArchive(FILE *stream, int fileCount, const char *const *filePaths,
                         const ProductInfo *info, IndexBuilder *builder) {
  // Magic, index offset and archive size (both filled in at the end), no
  // signatures, one additional block.
  char head[16] = {};
  memcpy(head, kArchiveMagic, kArchiveMagicSize);
  if (fwrite(head, 1, sizeof(head), stream) != sizeof(head) || !WriteBigEndian32(stream, 0) ||
      !WriteBigEndian32(stream, 1))
    return false;
  builder->dataOffset = kCreatedHeadSize;
  if (WriteProductInfoBlock(stream, builder, info) != 0) return false;

  for (int i = 0; i < fileCount; ++i) {
    const char *path = filePaths[i];
    struct stat st;
    if (stat(path, &st) != 0) {
      fprintf(stderr, "ERROR: file not found: %s\n", path);
      return false;
    }
    if (!AppendIndexEntry(builder, path, &st)) return false;
    builder->dataOffset += st.st_size;
    if (CopyFileInto(stream, path) != 0) return false;
    // The entry promises exactly the size that stat gave. Anything else
    // (a file that grew or shrank meanwhile, a directory) would put this
    // item's end and every later offset in the wrong place.
    if (ftello(stream) != (off_t)builder->dataOffset) return false;
  }

  // An empty index makes no archive: OpenArchive refuses one.
  if (builder->used == 0) return false;
  if (!WriteBigEndian32(stream, (uint32_t)builder->used) ||
      fwrite(builder->entries, 1, builder->used, stream) != builder->used)
    return false;
  if (ftello(stream) > (off_t)kMaxArchiveSize) return false;

  uint64_t archiveSize = (uint64_t)builder->dataOffset + 4 + builder->used;
  if (fseeko(stream, kIndexOffsetPosition, SEEK_SET) != 0 ||
      !WriteBigEndian32(stream, (uint32_t)builder->dataOffset) ||
      !WriteBigEndian64(stream, archiveSize))
    return false;
  return true;
}

int CreateArchive(const char *archivePath, int fileCount, const char *const *filePaths,
                  const ProductInfo *info) {
  FILE *stream = fopen(archivePath, "wb");
  if (!stream) {
    fprintf(stderr, "ERROR: could not create target file: %s\n", archivePath);
    return -1;
  }
  IndexBuilder builder = {0, nullptr, 0, 0};
  bool ok = WriteArchive(stream, fileCount, filePaths, info, &builder);
  free(builder.entries);
  // Buffered bytes are written here; a failure leaves the archive short.
  if (fclose(stream) != 0) ok = false;
  if (!ok) {
    unlink(archivePath);
    return -1;
  }
  return 0;
}

int CopyFileInto(FILE *stream, const char *path) {
  FILE *source = fopen(path, "rb");
  if (!source) return -1;
  char piece[kCopyPieceSize];
  // A read that stopped on an error (a directory, a failing disk) did not
  // reach the end of the file.
  int rv = copy_stream(source, stream, piece, sizeof(piece)) == COPY_STREAM_OK ? 0 : -1;
  fclose(source);
  return rv;
}

int ExtractAllItems(const char *archivePath) {
  ArchiveFile *archive = OpenArchive(archivePath);
  if (!archive) return -1;
  int rv = ForEachItem(archive, ExtractStoredItem, nullptr);
  CloseArchive(archive);
  return rv;
}

int ExtractStoredItem(ArchiveFile *archive, ArchiveItem *item, void * /*userData*/) {
  int fd = CreateItemFile(item->name, item->mode);
  if (fd < 0) return -1;
  FILE *stream = fdopen(fd, "wb");
  if (!stream) {
    close(fd);
    return -1;
  }

  char piece[kCopyPieceSize];
  int rv = 0;
  int32_t position = 0;
  for (;;) {
    int32_t count = ReadItemBytes(archive, item, position, piece, (int32_t)sizeof(piece));
    // Nothing read before the item's end means the archive ends early.
    if (count == 0) {
      if (position != item->length) rv = -1;
      break;
    }
    if (count < 0 || fwrite(piece, 1, (size_t)count, stream) != (size_t)count) {
      rv = -1;
      break;
    }
    position += count;
  }
  // The last piece is written from the stream's buffer here.
  if (fclose(stream) != 0) rv = -1;
  return rv;
}

bool IsExtractableItemName(const char *name) {
  if (name[0] == '/') return false;
  for (const char *component = name;;) {
    size_t length = strcspn(component, "/");
    if (length == 2 && component[0] == '.' && component[1] == '.') return false;
    if (component[length] == '\0') return true;
    component += length + 1;
  }
}

// Closes a descriptor without losing the errno of an earlier failure.
static void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

int CreateItemFile(const char *name, uint32_t mode) {
  if (!IsExtractableItemName(name)) {
    errno = EINVAL;
    return -1;
  }
  char *copy = strdup(name);
  if (!copy) return -1;

  // Each directory is made and then entered through its descriptor with
  // links refused, so that a link planted below the current directory
  // cannot lead the item out of it.
  int dirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char *component = copy;
  char *slash;
  while (dirFd >= 0 && (slash = strchr(component, '/')) != nullptr) {
    *slash = '\0';
    if (*component != '\0') {
      mkdirat(dirFd, component, kItemDirectoryMode);  // an existing one is no obstacle
      int next = openat(dirFd, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      CloseKeepingErrno(dirFd);
      dirFd = next;
    }
    component = slash + 1;
  }

  int fd = -1;
  if (dirFd >= 0) {
    fd = openat(dirFd, component, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                (mode_t)(mode & kItemPermissionBits));
    CloseKeepingErrno(dirFd);
  }
  int saved = errno;
  free(copy);
  errno = saved;
  return fd;
}

void MakeParentDirs(const char *path) {
  char *copy = strdup(path);
  if (!copy) return;
  make_parent_dirs(copy, kItemDirectoryMode, nullptr, nullptr);  // failures are ignored
  free(copy);
}
