#include "archive/product_info.h"

#include <cstdlib>
#include <cstring>

#include "archive/archive_file.h"
#include "archive/big_endian.h"

// Position of the signature count in the newer layout.
constexpr off_t kSignatureCountPosition = 16;
// Where the first item's data begins in the older layout.
constexpr uint32_t kOlderLayoutDataOffset = 8;

static bool ReadValueAt(FILE *stream, off_t position, uint32_t *value) {
  return fseeko(stream, position, SEEK_SET) == 0 && ReadBigEndian32(stream, value);
}

void ReleaseProductInfo(ProductInfo *info) {
  free(info->identifier);
  free(info->version);
  info->identifier = nullptr;
  info->version = nullptr;
}

int ReadArchiveInfo(FILE *stream, bool *hasSignatureArea, uint32_t *signatureCount,
                    bool *hasAdditionalBlocks, uint32_t *additionalBlockCount,
                    int64_t *additionalBlocksOffset) {
  if (!hasSignatureArea && !hasAdditionalBlocks) return -1;

  uint32_t indexOffset;
  if (!ReadValueAt(stream, kIndexOffsetPosition, &indexOffset)) return -1;
  if (signatureCount && !ReadValueAt(stream, kSignatureCountPosition, signatureCount)) return -1;

  // The offset field of the first index entry, after the index size.
  uint32_t firstDataOffset;
  if (!ReadValueAt(stream, (off_t)indexOffset + 4, &firstDataOffset)) return -1;
  bool signatureArea = firstDataOffset != kOlderLayoutDataOffset;
  if (hasSignatureArea) *hasSignatureArea = signatureArea;
  if (!hasAdditionalBlocks) return 0;

  bool blocks = false;
  uint32_t blockCount = 0;
  int64_t blocksOffset = firstDataOffset;
  if (signatureArea) {
    uint32_t count;
    if (!ReadValueAt(stream, kSignatureCountPosition, &count) || count > kMaxSignatureCount)
      return -1;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t length;
      // The algorithm id is skipped; the length says how much to skip next.
      if (fseeko(stream, 4, SEEK_CUR) != 0 || !ReadBigEndian32(stream, &length) ||
          fseeko(stream, (off_t)length, SEEK_CUR) != 0)
        return -1;
    }
    int64_t position = ftello(stream);
    if (position < 0) return -1;
    if (position != (int64_t)firstDataOffset) {
      // The block count follows the signatures; it is read only when wanted.
      blocks = true;
      if (additionalBlockCount && !ReadBigEndian32(stream, &blockCount)) return -1;
      blocksOffset = position + 4;
    }
  }
  *hasAdditionalBlocks = blocks;
  if (additionalBlockCount) *additionalBlockCount = blockCount;
  if (additionalBlocksOffset) *additionalBlocksOffset = blocksOffset;
  return 0;
}

int ReadArchiveInfoFromPath(const char *path, bool *hasSignatureArea, uint32_t *signatureCount,
                            bool *hasAdditionalBlocks, uint32_t *additionalBlockCount,
                            int64_t *additionalBlocksOffset) {
  FILE *stream = fopen(path, "rb");
  if (!stream) return -1;
  int rv = ReadArchiveInfo(stream, hasSignatureArea, signatureCount, hasAdditionalBlocks,
                           additionalBlockCount, additionalBlocksOffset);
  fclose(stream);
  return rv;
}

// Copies the identifier and the version out of a block's content, which
// the buffer holds followed by at least one zero byte.
static int TakeProductInfo(const char *content, ProductInfo *info) {
  size_t identifierLength = strlen(content);
  if (identifierLength >= kProductIdentifierLimit) return -1;
  const char *version = content + identifierLength + 1;
  if (strlen(version) >= kProductVersionLimit) return -1;

  info->identifier = strdup(content);
  info->version = strdup(version);
  if (!info->identifier || !info->version) {
    ReleaseProductInfo(info);
    return -1;
  }
  return 0;
}

static int ReadProductInfoFromStream(FILE *stream, ProductInfo *info) {
  bool hasAdditionalBlocks;
  uint32_t blockCount;
  int64_t blocksOffset;
  if (ReadArchiveInfo(stream, nullptr, nullptr, &hasAdditionalBlocks, &blockCount, &blocksOffset) !=
          0 ||
      !hasAdditionalBlocks)
    return -1;
  if (fseeko(stream, (off_t)blocksOffset, SEEK_SET) != 0) return -1;

  for (uint32_t i = 0; i < blockCount; ++i) {
    uint32_t size, id;
    if (!ReadBigEndian32(stream, &size) || !ReadBigEndian32(stream, &id)) return -1;
    // A size that does not even cover the block's head is no block.
    if (size < kBlockHeadSize) return -1;
    uint32_t contentLength = size - kBlockHeadSize;
    if (id != kProductInfoBlockId) {
      if (fseeko(stream, (off_t)contentLength, SEEK_CUR) != 0) return -1;
      continue;
    }
    if (contentLength == 0 || contentLength > kMaxProductInfoContent) return -1;
    // One byte more than the longest content, so the texts always end.
    char content[kMaxProductInfoContent + 1];
    memset(content, 0, sizeof(content));
    if (fread(content, 1, contentLength, stream) != contentLength) return -1;
    return TakeProductInfo(content, info);
  }
  return -1;
}

int ReadProductInfo(ArchiveFile *archive, ProductInfo *info) {
  return ReadProductInfoFromStream(archive->stream, info);
}

int ReadProductInfoFromPath(const char *path, ProductInfo *info) {
  FILE *stream = fopen(path, "rb");
  if (!stream) return -1;
  int rv = ReadProductInfoFromStream(stream, info);
  fclose(stream);
  return rv;
}

int WriteProductInfoBlock(FILE *stream, IndexBuilder *builder, const ProductInfo *info) {
  if (!stream || !info || !info->identifier || !info->version) return -1;
  size_t identifierLength = strlen(info->identifier);
  size_t versionLength = strlen(info->version);
  if (identifierLength >= kProductIdentifierLimit || versionLength >= kProductVersionLimit)
    return -1;

  if (builder) builder->dataOffset += kProductInfoBlockSize;

  // The block's 104 bytes: head, both texts with their NULs, zero padding.
  size_t padding = kProductInfoBlockSize - kBlockHeadSize - 2 - identifierLength - versionLength;
  static const char kZeros[kProductInfoBlockSize] = {};
  if (!WriteBigEndian32(stream, kProductInfoBlockSize) ||
      !WriteBigEndian32(stream, kProductInfoBlockId) ||
      fwrite(info->identifier, 1, identifierLength + 1, stream) != identifierLength + 1 ||
      fwrite(info->version, 1, versionLength + 1, stream) != versionLength + 1)
    return -1;
  // An identifier and a version of 94 bytes together fill the block and
  // leave nothing to pad: that block is as valid as any other.
  if (padding > 0 && fwrite(kZeros, 1, padding, stream) != padding) return -1;
  return 0;
}
