// Binary patches: a 32-byte header ("QBDIFF10", source length, source
// CRC-32, result length, and the lengths of the control, diff and extra
// blocks, all 32-bit big-endian) followed by the three blocks. Each control
// triple (x, y, z) adds x diff bytes to x source bytes, copies y extra
// bytes, then moves the source position by x + z (z signed).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kPatchHeaderSize = 32;
// Bytes of one control triple.
constexpr uint32_t kControlTripleSize = 12;

struct PatchHeader {
  char magic[8];
  uint32_t sourceLength;
  uint32_t sourceCrc;
  uint32_t resultLength;
  uint32_t controlLength;
  uint32_t diffLength;
  uint32_t extraLength;
};

// Reads and checks the header of the patch stream, leaving the stream at
// the control block. 0, RESULT_READ_FAILED or RESULT_BAD_PATCH (wrong
// magic, or block lengths that do not add up to the file's size).
int ReadPatchHeader(FILE *patch, PatchHeader *header);

// Writes the patched content of the source (sourceLength bytes) to the
// output stream, reading the blocks from the patch stream positioned at the
// control block. A control block that is not a whole number of triples is
// a bad patch. 0, RESULT_PATCH_NO_MEMORY, RESULT_READ_FAILED,
// RESULT_BAD_PATCH or RESULT_WRITE_FAILED.
int ApplyPatch(const PatchHeader *header, FILE *patch, const unsigned char *source, FILE *output);
