#include "archive/archive_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/big_endian.h"

unsigned ArchiveBucketOf(const char *name) {
  uint8_t h = 0;
  for (const unsigned char *p = (const unsigned char *)name; *p; ++p) h = h * 37 + *p;
  return h;
}

// The last item of each bucket's chain while the index is parsed, so that
// appending does not walk the chain: names that all fall into one bucket
// would otherwise make the parse quadratic in the number of entries.
struct BucketTails {
  ArchiveItem *last[kArchiveBucketCount];
};

static void AppendItem(ArchiveFile *archive, BucketTails *tails, ArchiveItem *item) {
  unsigned bucket = ArchiveBucketOf(item->name);
  if (tails->last[bucket])
    tails->last[bucket]->next = item;
  else
    archive->buckets[bucket] = item;
  tails->last[bucket] = item;
}

// Parses the index entries into items. True when the entries fill the
// index exactly, or end in a name that runs to the end of the index (that
// last entry is dropped); false when 1 to 13 bytes are left over or memory
// runs out.
static bool ParseIndex(ArchiveFile *archive, const unsigned char *index, uint32_t size) {
  BucketTails tails = {};
  uint32_t position = 0;
  while (size - position > (uint32_t)kIndexEntryHeadSize + 1) {
    const unsigned char *entry = index + position;
    const char *name = (const char *)entry + kIndexEntryHeadSize;
    uint32_t room = size - position - kIndexEntryHeadSize;
    const char *end = (const char *)memchr(name, '\0', room);
    if (!end) {
      position = size;
      break;
    }
    size_t nameLength = (size_t)(end - name);

    ArchiveItem *item = (ArchiveItem *)malloc(sizeof(ArchiveItem));
    char *nameCopy = (char *)malloc(nameLength + 1);
    if (!item || !nameCopy) {
      free(item);
      free(nameCopy);
      return false;
    }
    memcpy(nameCopy, name, nameLength + 1);
    item->next = nullptr;
    item->offset = (int32_t)ReadBigEndian32(entry);
    item->length = (int32_t)ReadBigEndian32(entry + 4);
    item->mode = ReadBigEndian32(entry + 8);
    item->name = nameCopy;
    item->verified = false;
    AppendItem(archive, &tails, item);

    position += kIndexEntryHeadSize + (uint32_t)nameLength + 1;
  }
  return position == size;
}

// Reads the index of an open archive into its buckets.
static bool ReadIndex(ArchiveFile *archive) {
  char magic[kArchiveMagicSize];
  if (fread(magic, 1, sizeof(magic), archive->stream) != sizeof(magic) ||
      memcmp(magic, kArchiveMagic, sizeof(magic)) != 0)
    return false;

  uint32_t indexOffset;
  if (!ReadBigEndian32(archive->stream, &indexOffset) || indexOffset > INT32_MAX) return false;
  if (fseeko(archive->stream, (off_t)indexOffset, SEEK_SET) != 0) return false;

  uint32_t indexSize;
  if (!ReadBigEndian32(archive->stream, &indexSize) || indexSize == 0) return false;
  // An index larger than what follows it would end in a short read: fail
  // before asking for the memory.
  struct stat st;
  if (fstat(fileno(archive->stream), &st) != 0) return false;
  if ((off_t)indexSize > st.st_size - (off_t)indexOffset - 4) return false;

  unsigned char *index = (unsigned char *)malloc(indexSize);
  if (!index) return false;
  bool ok = fread(index, 1, indexSize, archive->stream) == indexSize &&
            ParseIndex(archive, index, indexSize);
  free(index);
  return ok;
}

ArchiveFile *OpenArchive(const char *path) {
  FILE *stream = fopen(path, "rb");
  if (!stream) return nullptr;

  ArchiveFile *archive = (ArchiveFile *)calloc(1, sizeof(ArchiveFile));
  if (!archive) {
    fclose(stream);
    return nullptr;
  }
  archive->stream = stream;
  if (!ReadIndex(archive)) {
    CloseArchive(archive);
    return nullptr;
  }
  return archive;
}

// Frees every item of the buckets and empties them.
static void FreeItems(ArchiveItem *(&buckets)[kArchiveBucketCount]) {
  for (ArchiveItem *&head : buckets) {
    while (head) {
      ArchiveItem *next = head->next;
      free(head->name);
      free(head);
      head = next;
    }
  }
}

void CloseArchive(ArchiveFile *archive) {
  if (!archive) return;
  if (archive->stream) fclose(archive->stream);
  FreeItems(archive->buckets);
  free(archive);
}

bool ReplaceIndex(ArchiveFile *archive, const unsigned char *index, uint32_t size,
                  const unsigned char (*digests)[32], uint32_t count) {
  ArchiveFile parsed;
  memset(&parsed, 0, sizeof(parsed));
  if (!ParseIndex(&parsed, index, size)) {
    FreeItems(parsed.buckets);
    return false;
  }
  // The entries again in order, to pair each with its digest: the items
  // were appended in that order, so the n-th entry's name finds it as the
  // earliest of its name not yet given a digest.
  uint32_t at = 0;
  for (uint32_t n = 0; n < count && size - at > (uint32_t)kIndexEntryHeadSize; ++n) {
    const char *name = (const char *)index + at + kIndexEntryHeadSize;
    for (ArchiveItem *item = parsed.buckets[ArchiveBucketOf(name)]; item; item = item->next) {
      if (!item->verified && item->offset == (int32_t)ReadBigEndian32(index + at) &&
          item->length == (int32_t)ReadBigEndian32(index + at + 4) &&
          strcmp(item->name, name) == 0) {
        item->verified = true;
        memcpy(item->digest, digests[n], sizeof(item->digest));
        break;
      }
    }
    at += kIndexEntryHeadSize + (uint32_t)strlen(name) + 1;
  }
  FreeItems(archive->buckets);
  memcpy(archive->buckets, parsed.buckets, sizeof(archive->buckets));
  return true;
}

ArchiveItem *FindItem(ArchiveFile *archive, const char *name) {
  for (ArchiveItem *item = archive->buckets[ArchiveBucketOf(name)]; item; item = item->next) {
    if (strcmp(item->name, name) == 0) return item;
  }
  return nullptr;
}

int32_t ReadItemBytes(ArchiveFile *archive, ArchiveItem *item, int32_t position, char *buffer,
                      int32_t capacity) {
  if (position == item->length) return 0;
  if (position > item->length || position < 0 || capacity < 0) return -1;

  // Positions are signed 32-bit: an item that starts before 0 or whose
  // bytes reach beyond the first 2 GiB of the file cannot be read.
  if (item->offset < 0 || (int64_t)item->offset + item->length > (int64_t)INT32_MAX + 1) return -1;
  int64_t start = (int64_t)item->offset + position;

  // Reads at a position leave the stream's own position alone, so that
  // several threads can read items of one archive at once.
  int32_t count = item->length - position;
  if (count > capacity) count = capacity;
  int fd = fileno(archive->stream);
  int32_t done = 0;
  while (done < count) {
    ssize_t got = pread(fd, buffer + done, (size_t)(count - done), (off_t)(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += (int32_t)got;
  }
  return done;
}

int ForEachItem(ArchiveFile *archive, ArchiveItemCallback callback, void *userData) {
  for (ArchiveItem *head : archive->buckets) {
    for (ArchiveItem *item = head; item; item = item->next) {
      int rv = callback(archive, item, userData);
      if (rv != 0) return rv;
    }
  }
  return 0;
}
