// qbdiff: the differ that makes the binary patches the updater's patch
// actions apply. The blocks are built in memory, then written out behind
// the header by the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/patch.h"

// A block of bytes that grows as it is appended to.
struct ByteBlock {
  unsigned char *bytes;
  size_t length;
  size_t capacity;
};

// The three blocks of a patch.
struct PatchBlocks {
  ByteBlock control;
  ByteBlock diff;
  ByteBlock extra;
};

// Finds the new file's long approximate matches in the old one and fills
// the blocks: for each match its difference bytes, the new bytes up to the
// next match as extra, and a control triple. There is always at least one
// triple. The lengths must be within kMaxPatchSourceLength and
// kMaxPatchResultLength (the suffix array's signed 32-bit positions hold
// no longer an old file either).
// 0, or -1 when memory runs out (the blocks are then left for
// FreePatchBlocks all the same).
int DiffFiles(const unsigned char *oldBytes, uint64_t oldLength, const unsigned char *newBytes,
              uint64_t newLength, PatchBlocks *blocks);

void FreePatchBlocks(PatchBlocks *blocks);
