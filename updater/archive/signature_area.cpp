/*
 * Reads and checks an archive's signature area from a file descriptor through positional reads,
 * filling a SignatureArea. ReadSignatureArea resets the area, then ReadLayout takes the file size,
 * magic, index offset and first item's data offset. When that offset is the older layout's, it
 * stops there with no area. Otherwise it reads the count and each entry through ReadEntry, which
 * moves a shared position forward and checks every length against the file's end and the first
 * item's data before reading it. The index must then begin at or after the last entry.
 */
#include "archive/signature_area.h"

#include <sys/stat.h>

#include <cstring>

#include "archive/archive_file.h"
#include "archive/big_endian.h"
#include "base/read_whole_file.h"

// Reads the magic, the index offset, the file size and the first item's
// data offset.
static bool ReadLayout(int fd, SignatureArea *area, const char **why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = "the archive cannot be examined";
    return false;
  }
  area->fileSize = (uint64_t)st.st_size;
  unsigned char head[8];
  // The size is checked before the read, so a file shorter than 8 bytes is refused without reading
  // past its end.
  if (area->fileSize < sizeof(head) || !pread_exactly(fd, head, sizeof(head), 0)) {
    *why = "the archive ends inside its header";
    return false;
  }
  if (memcmp(head, kArchiveMagic, kArchiveMagicSize) != 0) {
    *why = "the file is not an update archive";
    return false;
  }
  area->indexOffset = ReadBigEndian32(head + kIndexOffsetPosition);
  // The index size, then the first entry's offset field. That field must
  // lie inside the index: signing moves only the offsets the index holds,
  // so one read after an empty index would stay behind.
  unsigned char first[8];
  if ((uint64_t)area->indexOffset + 8 > area->fileSize ||
      !pread_exactly(fd, first, sizeof(first), (off_t)area->indexOffset)) {
    *why = "the archive's index lies beyond its end";
    return false;
  }
  // The index size must be larger than an entry's head, so at least one whole entry follows.
  if (ReadBigEndian32(first) < (uint32_t)kIndexEntryHeadSize + 1) {
    *why = "the archive's index holds no entry";
    return false;
  }
  area->firstItemOffset = ReadBigEndian32(first + 4);
  return true;
}

// Compares entry n only with entries 0 to n-1. With at most 8 entries, that is at most 28
// comparisons.
static bool IsRepeated(const SignatureArea *area, uint32_t n) {
  const SignatureEntry *entry = &area->entries[n];
  for (uint32_t i = 0; i < n; i++) {
    const SignatureEntry *earlier = &area->entries[i];
    if (earlier->algorithm == entry->algorithm && earlier->length == entry->length &&
        memcmp(earlier->bytes, entry->bytes, entry->length) == 0)
      return true;
  }
  return false;
}

// Reads entry number n at *position and moves the position past it.
static bool ReadEntry(int fd, SignatureArea *area, uint32_t n, uint64_t *position,
                      const char **why) {
  SignatureEntry *entry = &area->entries[n];
  unsigned char head[kSignatureEntryHeadSize];
  // The file's end is checked before the read and the first item's data after it, and either one
  // failing refuses the archive.
  if (*position + sizeof(head) > area->fileSize ||
      !pread_exactly(fd, head, sizeof(head), (off_t)*position)) {
    *why = "the archive ends inside its signature area";
    return false;
  }
  if (*position + sizeof(head) > area->firstItemOffset) {
    *why = "a signature entry runs past the first item's data";
    return false;
  }
  entry->algorithm = ReadBigEndian32(head);
  entry->length = ReadBigEndian32(head + 4);
  *position += sizeof(head);
  // The length is checked before any bytes are read, so a read never goes past the 1024-byte bytes
  // buffer.
  if (entry->length > kMaxSignatureLength) {
    *why = "a signature is longer than 1024 bytes";
    return false;
  }
  if (*position + entry->length > area->fileSize ||
      !pread_exactly(fd, entry->bytes, entry->length, (off_t)*position)) {
    *why = "the archive ends inside its signature area";
    return false;
  }
  if (*position + entry->length > area->firstItemOffset) {
    *why = "a signature runs past the first item's data";
    return false;
  }
  *position += entry->length;
  // Only Ed25519ph has a fixed length. Other algorithms pass at any length up to 1024.
  if (entry->algorithm == kSignatureAlgorithmEd25519ph && entry->length != kEd25519phEntryLength) {
    *why = "a signature has the wrong length for its algorithm";
    return false;
  }
  if (IsRepeated(area, n)) {
    *why = "the same signature is there twice";
    return false;
  }
  return true;
}

bool ReadSignatureArea(int fd, SignatureArea *area, const char **why) {
  // Reset first, so an older-layout archive reports no area, no signatures and entriesEnd 20.
  area->hasArea = false;
  area->count = 0;
  area->entriesEnd = (uint32_t)kSignatureEntriesPosition;
  if (!ReadLayout(fd, area, why)) return false;
  if (area->firstItemOffset == kOlderLayoutDataOffset) return true;
  area->hasArea = true;

  unsigned char count[4];
  // A file of at least 20 bytes holds the count at bytes 16 to 19.
  if (area->fileSize < (uint64_t)kSignatureEntriesPosition ||
      !pread_exactly(fd, count, sizeof(count), kSignatureCountPosition)) {
    *why = "the archive ends inside its signature area";
    return false;
  }
  // Entries start at 20, so item data that begins earlier would overlap them.
  if (area->firstItemOffset < (uint32_t)kSignatureEntriesPosition) {
    *why = "the first item's data begins inside the archive's header";
    return false;
  }
  area->count = ReadBigEndian32(count);
  if (area->count > (uint32_t)kMaxSignatures) {
    *why = "the archive claims more than 8 signatures";
    return false;
  }
  uint64_t position = kSignatureEntriesPosition;
  for (uint32_t n = 0; n < area->count; n++) {
    if (!ReadEntry(fd, area, n, &position, why)) return false;
  }
  area->entriesEnd = (uint32_t)position;
  // For example, two Ed25519ph entries end at 20 + 2 × (8 + 96) = 228, so an index offset below
  // 228 is refused.
  if (area->indexOffset < area->entriesEnd) {
    *why = "the archive's index lies inside its signature area";
    return false;
  }
  return true;
}
