// The digests of an archive's items, taken in the pass that checks its
// signatures, so that every item can be checked again as it is used: an
// archive changed in place after its check must never pass on bytes the
// signatures did not cover. The pass keeps the index as it read it (the
// items are then found through those very bytes) and one BLAKE2b-256 of
// each item's stored bytes. Memory: the index, and 32 bytes per item; an
// item's hash state (a few hundred bytes) lives only while the pass is
// inside the item.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kItemDigestSize = 32;

// What the check keeps for the run: the index entries as read, and a
// digest per entry, in index order.
struct VerifiedIndex {
  unsigned char *bytes = nullptr;
  uint32_t size = 0;
  unsigned char (*digests)[kItemDigestSize] = nullptr;
  uint32_t count = 0;
};

void FreeVerifiedIndex(VerifiedIndex *index);

// Hashes the items of an index as the file's bytes stream past.
struct ItemHasher;

// Starts a hasher for the index entries (file form, every entry whole).
// None when memory is short.
ItemHasher *StartItemHasher(const unsigned char *index, uint32_t size);
// Feeds the bytes found at the file position to every item they belong
// to. False when a hash cannot go on (memory).
bool HashItemBytes(ItemHasher *hasher, uint64_t position, const unsigned char *bytes,
                   size_t length);
// Finishes every item's digest into out, whose index bytes the caller
// sets; the hasher is freed. False when memory is short.
bool FinishItemHasher(ItemHasher *hasher, VerifiedIndex *out);
void FreeItemHasher(ItemHasher *hasher);

// The digest of an item's stored bytes as a reader takes them in, to be
// compared with the one the check took.
struct ItemDigest;
ItemDigest *StartItemDigest();
void UpdateItemDigest(ItemDigest *digest, const void *bytes, size_t length);
// True when the bytes fed in have the expected digest; frees the digest.
bool FinishItemDigest(ItemDigest *digest, const unsigned char *expected);
