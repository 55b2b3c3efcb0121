/*
 * Computes one BLAKE2b digest per index entry from a single pass over the archive's bytes, and
 * checks a single item later with a separate digest. StartItemHasher reads each entry's start and
 * length and sorts the item numbers by start. HashItemBytes is then fed the file front to back,
 * and each chunk's slice goes to every item it overlaps: a hash state opens at the item's first
 * byte and finishes once the chunk reaches its end. FinishItemHasher closes what is left and hands
 * the digest array to the VerifiedIndex.
 */
#include "archive/item_digests.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "archive/archive_file.h"
#include "archive/big_endian.h"

struct ItemDigest {
  crypto_generichash_state state;
};

// One item of the index while the pass is under way.
struct HashedItem {
  uint64_t start;
  uint64_t end;
  ItemDigest *digest;  // while the pass is inside the item
  bool done;
};

struct ItemHasher {
  HashedItem *items;  // in index order
  uint32_t count;
  uint32_t *byStart;  // item numbers by start position
  // Every item before this one in byStart is done, so HashItemBytes starts its scan here.
  uint32_t first;     // in byStart: the first item not yet done
  unsigned char (*digests)[kItemDigestSize];
};

void FreeVerifiedIndex(VerifiedIndex *index) {
  free(index->bytes);
  free(index->digests);
  *index = VerifiedIndex();
}

ItemDigest *StartItemDigest() {
  ItemDigest *digest = (ItemDigest *)malloc(sizeof(ItemDigest));
  if (digest) crypto_generichash_init(&digest->state, nullptr, 0, kItemDigestSize);
  return digest;
}

void UpdateItemDigest(ItemDigest *digest, const void *bytes, size_t length) {
  crypto_generichash_update(&digest->state, (const unsigned char *)bytes, length);
}

// Finishes the digest into out and frees it.
static void FinishInto(ItemDigest *digest, unsigned char *out) {
  crypto_generichash_final(&digest->state, out, kItemDigestSize);
  free(digest);
}

bool FinishItemDigest(ItemDigest *digest, const unsigned char *expected) {
  unsigned char actual[kItemDigestSize];
  FinishInto(digest, actual);
  // sodium_memcmp takes the same time wherever the bytes differ.
  return sodium_memcmp(actual, expected, kItemDigestSize) == 0;
}

// Counts the whole entries of the index.
static uint32_t CountEntries(const unsigned char *index, uint32_t size) {
  uint32_t count = 0;
  // An entry needs its head plus at least one name byte. A name whose NUL lies past size ends the
  // count, so a trailing partial entry is not counted.
  for (uint32_t at = 0; size - at > (uint32_t)kIndexEntryHeadSize;) {
    const unsigned char *nul = (const unsigned char *)memchr(index + at + kIndexEntryHeadSize, 0,
                                                             size - at - kIndexEntryHeadSize);
    if (!nul) break;
    ++count;
    at = (uint32_t)(nul + 1 - index);
  }
  return count;
}

void FreeItemHasher(ItemHasher *hasher) {
  if (!hasher) return;
  for (uint32_t i = 0; hasher->items && i < hasher->count; ++i) free(hasher->items[i].digest);
  free(hasher->items);
  free(hasher->byStart);
  free(hasher->digests);
  free(hasher);
}

ItemHasher *StartItemHasher(const unsigned char *index, uint32_t size) {
  if (sodium_init() < 0) return nullptr;
  ItemHasher *hasher = (ItemHasher *)calloc(1, sizeof(ItemHasher));
  if (!hasher) return nullptr;
  hasher->count = CountEntries(index, size);
  // At least one slot, so an index with no entries still gets non-null arrays and is not taken for
  // an allocation failure.
  size_t slots = hasher->count ? hasher->count : 1;
  hasher->items = (HashedItem *)calloc(slots, sizeof(HashedItem));
  hasher->byStart = (uint32_t *)calloc(slots, sizeof(uint32_t));
  hasher->digests = (unsigned char(*)[kItemDigestSize])calloc(slots, kItemDigestSize);
  if (!hasher->items || !hasher->byStart || !hasher->digests) {
    FreeItemHasher(hasher);
    return nullptr;
  }
  uint32_t at = 0;
  for (uint32_t i = 0; i < hasher->count; ++i) {
    HashedItem *item = &hasher->items[i];
    item->start = ReadBigEndian32(index + at);
    // Start and end are 64-bit, so start plus length cannot wrap: start 0xFFFFFFF0 and length 0x20
    // give end 0x100000010.
    item->end = item->start + ReadBigEndian32(index + at + 4);
    hasher->byStart[i] = i;
    at +=
        kIndexEntryHeadSize + (uint32_t)strlen((const char *)index + at + kIndexEntryHeadSize) + 1;
  }
  const HashedItem *items = hasher->items;
  // Sorted by start so that the scan in HashItemBytes can stop at the first item starting at or
  // after the chunk's end.
  std::sort(hasher->byStart, hasher->byStart + hasher->count,
            [items](uint32_t a, uint32_t b) { return items[a].start < items[b].start; });
  return hasher;
}

// Finishes the item's digest, whatever of its bytes came.
static bool FinishItem(ItemHasher *hasher, uint32_t n) {
  HashedItem *item = &hasher->items[n];
  if (item->done) return true;
  // An item that got no bytes is given the digest of empty input.
  if (!item->digest) item->digest = StartItemDigest();
  if (!item->digest) return false;
  FinishInto(item->digest, hasher->digests[n]);
  item->digest = nullptr;
  item->done = true;
  return true;
}

bool HashItemBytes(ItemHasher *hasher, uint64_t position, const unsigned char *bytes,
                   size_t length) {
  uint64_t end = position + length;
  for (uint32_t k = hasher->first; k < hasher->count; ++k) {
    uint32_t n = hasher->byStart[k];
    HashedItem *item = &hasher->items[n];
    // Items later in byStart start later still, so none of them overlaps this chunk.
    if (item->start >= end) break;
    if (item->done) continue;
    // An empty item, or one the bytes have passed: whatever it got is all.
    if (item->end <= position) {
      if (!FinishItem(hasher, n)) return false;
      continue;
    }
    // This is the overlap of the item with the chunk. For item [100,300) and a chunk at 200 of
    // length 50, bytes 0 to 50 of the chunk are fed.
    uint64_t from = item->start > position ? item->start : position;
    uint64_t to = item->end < end ? item->end : end;
    if (!item->digest) item->digest = StartItemDigest();
    if (!item->digest) return false;
    UpdateItemDigest(item->digest, bytes + (from - position), (size_t)(to - from));
    // The item is finished as soon as the chunk reaches its end, which frees its state, so only
    // items the pass is inside hold one.
    if (item->end <= end && !FinishItem(hasher, n)) return false;
  }
  // Moves first past the leading done items. A done item after an undone one stays in the scan and
  // is skipped by the done check.
  while (hasher->first < hasher->count && hasher->items[hasher->byStart[hasher->first]].done)
    ++hasher->first;
  return true;
}

bool FinishItemHasher(ItemHasher *hasher, VerifiedIndex *out) {
  bool ok = true;
  for (uint32_t n = 0; n < hasher->count && ok; ++n) ok = FinishItem(hasher, n);
  if (ok) {
    // Ownership of the digest array moves to out; clearing the pointer keeps FreeItemHasher from
    // freeing it.
    out->digests = hasher->digests;
    out->count = hasher->count;
    hasher->digests = nullptr;
  }
  FreeItemHasher(hasher);
  return ok;
}
