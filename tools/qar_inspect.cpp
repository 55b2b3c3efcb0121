// qar -t and qar -i: what an archive holds and how it is laid out.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive_file.h"
#include "archive/big_endian.h"
#include "archive/product_info.h"
#include "printable_name.h"
#include "qar.h"

// Reads the index of an archive that OpenArchive accepted into a buffer
// of its own; the caller frees it. Null on failure.
static unsigned char *ReadIndexBytes(FILE *stream, uint32_t *size) {
  uint32_t indexOffset;
  if (fseeko(stream, kIndexOffsetPosition, SEEK_SET) != 0 ||
      !ReadBigEndian32(stream, &indexOffset) || fseeko(stream, (off_t)indexOffset, SEEK_SET) != 0 ||
      !ReadBigEndian32(stream, size))
    return nullptr;
  unsigned char *index = (unsigned char *)malloc(*size);
  if (index && fread(index, 1, *size, stream) != *size) {
    free(index);
    return nullptr;
  }
  return index;
}

// Prints the entries in index order, which the reader's buckets do not
// keep, each name escaped. The walk is the reader's: an entry needs more
// than 13 bytes, and a name without its NUL ends the index.
static void PrintEntries(const unsigned char *index, uint32_t size) {
  uint32_t position = 0;
  while (size - position > (uint32_t)kIndexEntryHeadSize + 1) {
    const unsigned char *entry = index + position;
    const char *name = (const char *)entry + kIndexEntryHeadSize;
    const char *end = (const char *)memchr(name, '\0', size - position - kIndexEntryHeadSize);
    if (!end) break;
    printf("%04" PRIo32 " %10" PRIu32 " ", ReadBigEndian32(entry + 8), ReadBigEndian32(entry + 4));
    PrintName(stdout, name);
    putchar('\n');
    position += kIndexEntryHeadSize + (uint32_t)(end - name) + 1;
  }
}

bool IsReadableArchive(const char *archivePath) {
  ArchiveFile *archive = OpenArchive(archivePath);
  if (!archive) {
    fprintf(stderr, "qar: %s: not a readable archive\n", archivePath);
    return false;
  }
  CloseArchive(archive);
  return true;
}

int ListMode(const char *archivePath) {
  if (!IsReadableArchive(archivePath)) return kExitFailure;
  FILE *stream = fopen(archivePath, "rb");
  uint32_t size = 0;
  unsigned char *index = stream ? ReadIndexBytes(stream, &size) : nullptr;
  if (stream) fclose(stream);
  if (!index) {
    fprintf(stderr, "qar: %s: cannot read the index\n", archivePath);
    return kExitFailure;
  }
  PrintEntries(index, size);
  free(index);
  return kExitOk;
}

int InfoMode(const char *archivePath, const PublicKey *keys, int keyCount, bool checkKeys) {
  if (!IsReadableArchive(archivePath)) return kExitFailure;
  bool hasSignatureArea, hasAdditionalBlocks;
  uint32_t signatureCount, blockCount;
  int64_t blocksOffset;
  if (ReadArchiveInfoFromPath(archivePath, &hasSignatureArea, &signatureCount, &hasAdditionalBlocks,
                              &blockCount, &blocksOffset) != 0) {
    fprintf(stderr, "qar: %s: cannot read the signature area\n", archivePath);
    return kExitFailure;
  }
  // Read before anything is printed, so that a damaged area prints no
  // half of a report. Heap memory: eight signatures of up to 1 KiB.
  SignatureCheck *check = (SignatureCheck *)malloc(sizeof(SignatureCheck));
  if (!check) {
    fprintf(stderr, "qar: no memory for the signatures\n");
    return kExitFailure;
  }
  if (!ReadSignatures(archivePath, keys, keyCount, checkKeys, check)) {
    free(check);
    return kExitFailure;
  }
  if (hasSignatureArea) {
    printf("layout: newer\nsignatures: %" PRIu32 "\n", signatureCount);
    PrintSignatures(check, checkKeys);
    printf("additional blocks: %" PRIu32 "\n", blockCount);
  } else {
    printf("layout: older\n");
  }
  free(check);

  ProductInfo info;
  if (ReadProductInfoFromPath(archivePath, &info) == 0) {
    fputs("identifier: ", stdout);
    PrintName(stdout, info.identifier);
    fputs("\nversion: ", stdout);
    PrintName(stdout, info.version);
    putchar('\n');
    ReleaseProductInfo(&info);
  } else {
    printf("product information: none\n");
  }
  return kExitOk;
}
