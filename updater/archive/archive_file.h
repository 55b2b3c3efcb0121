// The update archive format and its low-level library.
//
// An archive file starts with the magic "QAR1" and the 32-bit big-endian
// file position of its index. The index is a 32-bit size followed by that
// many bytes of entries, each: offset, stored length and mode (32-bit
// big-endian each) and a NUL-terminated name. Every item's stored bytes
// lie somewhere before the index. Positions and lengths are signed 32-bit
// once read: nothing at or beyond 2 GiB can be reached.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The magic every archive starts with, without a NUL.
constexpr char kArchiveMagic[] = "QAR1";
constexpr size_t kArchiveMagicSize = sizeof(kArchiveMagic) - 1;
// File position of the index offset, right after the magic.
constexpr off_t kIndexOffsetPosition = kArchiveMagicSize;
constexpr int kArchiveBucketCount = 256;
// Bytes of an index entry before its name: offset, length, mode.
constexpr int kIndexEntryHeadSize = 12;

struct ArchiveItem {
  ArchiveItem *next;  // the following item in the same bucket
  int32_t offset;     // file position of the first stored byte
  int32_t length;     // number of stored bytes
  uint32_t mode;      // mode word for a file extracted from the item
  char *name;         // owned, NUL-terminated
  // Set when a signature check took the digest of the stored bytes: they
  // are then checked against it as they are read.
  bool verified;
  unsigned char digest[32];
};

struct ArchiveFile {
  FILE *stream;
  // Chains of items by the bucket of their names, each in index order.
  ArchiveItem *buckets[kArchiveBucketCount];
};

// The bucket of a name: h = h * 37 + byte over its bytes, modulo 256.
unsigned ArchiveBucketOf(const char *name);

// Opens the archive at the path and reads its index; none on any failure.
ArchiveFile *OpenArchive(const char *path);
// Closes the stream and frees every item.
void CloseArchive(ArchiveFile *archive);
// Puts the items of the index entries given (the file form: every entry
// whole) in the place of the archive's own, the n-th entry with the n-th
// of the digests (count of them) as its verified digest. False, with the
// archive's items as they were, when an entry is not whole or memory is
// short.
bool ReplaceIndex(ArchiveFile *archive, const unsigned char *index, uint32_t size,
                  const unsigned char (*digests)[32], uint32_t count);
// The item of that name (the earliest in the index when repeated), or none.
ArchiveItem *FindItem(ArchiveFile *archive, const char *name);
// Copies at most capacity stored bytes of the item, from byte number
// position on, into the buffer. The count copied (short when the file ends
// early), 0 at the item's end, -1 beyond it or when the file cannot be
// read. Reads at a position: several threads may read one archive at once.
int32_t ReadItemBytes(ArchiveFile *archive, ArchiveItem *item, int32_t position, char *buffer,
                      int32_t capacity);

typedef int (*ArchiveItemCallback)(ArchiveFile *archive, ArchiveItem *item, void *userData);
// Calls the callback for every item, bucket by bucket, each chain in order.
// Stops at the first non-zero result and returns it; 0 after the last item.
int ForEachItem(ArchiveFile *archive, ArchiveItemCallback callback, void *userData);
