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

// The fixed buffers a patch is applied through, so that the memory it
// takes does not grow with the source, the patch or the result. The
// control block is read whole triples at a time.
constexpr uint32_t kPatchControlBufferSize = 1024 * kControlTripleSize;
static_assert(kPatchControlBufferSize % kControlTripleSize == 0, "whole triples");
constexpr uint32_t kPatchDiffBufferSize = 64 * 1024;
constexpr uint32_t kPatchExtraBufferSize = 64 * 1024;
// The window through which the source is read: the caller's, for its own
// check of the source and then for ApplyPatch.
constexpr uint32_t kPatchSourceWindowSize = 64 * 1024;

// Writes the patched content of the source to the output stream as it is
// produced. The blocks are read from the patch file's descriptor at their
// offsets after the header, whatever the descriptor's position; the
// source (sourceLength bytes) from its descriptor at the positions the
// triples give, through sourceWindow (kPatchSourceWindowSize bytes). A
// patch file too short for its blocks, or a control block that is not a
// whole number of triples, fails before anything is written. 0,
// RESULT_PATCH_NO_MEMORY, RESULT_READ_FAILED (a read of the patch or the
// source fails or comes short), RESULT_BAD_PATCH or RESULT_WRITE_FAILED.
int ApplyPatch(const PatchHeader *header, int patchFd, int sourceFd, unsigned char *sourceWindow,
               FILE *output);
