// Binary patches: a 32-byte header ("QBDIFF10", source length, source
// CRC-32, result length, and the lengths of the control, diff and extra
// blocks, all 32-bit big-endian) followed by the three blocks. Each control
// triple (x, y, z) adds x diff bytes to x source bytes, copies y extra
// bytes, then moves the source position by x + z (z signed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The magic every patch starts with, without a NUL.
constexpr char kPatchMagic[] = "QBDIFF10";
constexpr size_t kPatchMagicSize = sizeof(kPatchMagic) - 1;
constexpr int kPatchHeaderSize = 32;
// Bytes of one control triple.
constexpr uint32_t kControlTripleSize = 12;
// The largest source a patch can be made for: a triple moves the source
// position by a signed 32-bit amount, which must reach across the whole
// source.
constexpr uint32_t kMaxPatchSourceLength = 0x7fffffff;
// The largest result: its length is an unsigned 32-bit field.
constexpr uint32_t kMaxPatchResultLength = 0xffffffff;

struct PatchHeader {
  char magic[kPatchMagicSize];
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
