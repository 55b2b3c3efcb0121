// The area of an archive between the index offset and the first item's
// data, and the product information block that it may carry.
//
// In the newer layout that area holds the 64-bit archive size, the
// signature count and the signature entries, then, when the entries end
// before the first item's data, a count of additional blocks and the
// blocks themselves: block size (counting its 8-byte head), block id, and
// size minus 8 bytes of content, all integers 32-bit big-endian. Block id 1
// is the product information: an identifier and a version, each followed by
// a NUL, padded with zero bytes to a block of 104 bytes. The older layout
// puts the first item's data right at offset 8 and has none of this.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/archive_file.h"

// Size of every product information block this library writes.
constexpr uint32_t kProductInfoBlockSize = 104;
constexpr uint32_t kProductInfoBlockId = 1;
// Bytes of a block before its content: size and id.
constexpr uint32_t kBlockHeadSize = 8;
// Longest block content that a reader accepts.
constexpr uint32_t kMaxProductInfoContent = 96;
// An identifier and a version must be shorter than these.
constexpr size_t kProductIdentifierLimit = 64;
constexpr size_t kProductVersionLimit = 32;
// Most signature entries an archive may have.
constexpr uint32_t kMaxSignatureCount = 8;

struct ProductInfo {
  char *identifier;  // at most 63 bytes; owned by the caller of a reader
  char *version;     // at most 31 bytes; owned by the caller of a reader
};

// Frees both texts that a reader handed over and forgets them.
void ReleaseProductInfo(ProductInfo *info);

// Where the next item's data goes while an archive is being written, and
// the index entries made so far.
struct IndexBuilder {
  int64_t dataOffset;  // file position of the next item's first byte
  char *entries;       // the index entries, back to back
  size_t used;         // bytes of entries
  size_t capacity;     // bytes allocated for entries
};

// Reports the layout of the archive on the stream; each output may be
// null when it is not wanted, but one of hasSignatureArea and
// hasAdditionalBlocks must be asked for. additionalBlocksOffset is the
// file position of the first additional block, or the first item's data
// offset when there are none. 0, or -1 on a failed seek or short read or
// more than 8 signatures (these are looked at only when additional blocks
// are asked about).
int ReadArchiveInfo(FILE *stream, bool *hasSignatureArea, uint32_t *signatureCount,
                    bool *hasAdditionalBlocks, uint32_t *additionalBlockCount,
                    int64_t *additionalBlocksOffset);
// ReadArchiveInfo on the file at the path, opened for it and closed again.
int ReadArchiveInfoFromPath(const char *path, bool *hasSignatureArea, uint32_t *signatureCount,
                            bool *hasAdditionalBlocks, uint32_t *additionalBlockCount,
                            int64_t *additionalBlocksOffset);

// Reads the first product information block of the open archive into
// info, whose texts the caller then releases. 0, or -1 when the archive
// has no such block or the block is malformed.
int ReadProductInfo(ArchiveFile *archive, ProductInfo *info);
// The same for the file at the path, without building its index.
int ReadProductInfoFromPath(const char *path, ProductInfo *info);

// Writes a product information block of 104 bytes at the stream's position
// and, when an index builder is given, moves its data offset past it. 0, or
// -1 when a text is missing or too long (nothing is written then) or a
// write fails.
int WriteProductInfoBlock(FILE *stream, IndexBuilder *builder, const ProductInfo *info);
