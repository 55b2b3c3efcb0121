#include "archive/patch.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "archive/big_endian.h"
#include "base/read_whole_file.h"
#include "base/result_codes.h"

int ReadPatchHeader(FILE *patch, PatchHeader *header) {
  unsigned char bytes[kPatchHeaderSize];
  if (fread(bytes, 1, sizeof(bytes), patch) != sizeof(bytes)) return RESULT_READ_FAILED;

  memcpy(header->magic, bytes, sizeof(header->magic));
  header->sourceLength = ReadBigEndian32(bytes + 8);
  header->sourceCrc = ReadBigEndian32(bytes + 12);
  header->resultLength = ReadBigEndian32(bytes + 16);
  header->controlLength = ReadBigEndian32(bytes + 20);
  header->diffLength = ReadBigEndian32(bytes + 24);
  header->extraLength = ReadBigEndian32(bytes + 28);

  struct stat st;
  if (fstat(fileno(patch), &st) != 0) return RESULT_READ_FAILED;

  if (memcmp(header->magic, kPatchMagic, kPatchMagicSize) != 0) return RESULT_BAD_PATCH;

  uint64_t expected =
      (uint64_t)header->controlLength + header->diffLength + header->extraLength + kPatchHeaderSize;
  if ((uint64_t)st.st_size != expected) return RESULT_BAD_PATCH;
  return RESULT_OK;
}

// Adds the source bytes into the diff bytes, each sum modulo 256. Eight
// bytes go at a time: the low seven bits of each byte are added without
// carrying into the next byte, then the top bits are put in by XOR.
static void AddBytes(unsigned char *diff, const unsigned char *source, uint32_t count) {
  const uint64_t low = 0x7f7f7f7f7f7f7f7full, high = 0x8080808080808080ull;
  uint32_t i = 0;
  for (; count - i >= 8; i += 8) {
    uint64_t a, b;
    memcpy(&a, diff + i, 8);
    memcpy(&b, source + i, 8);
    uint64_t sum = ((a & low) + (b & low)) ^ ((a ^ b) & high);
    memcpy(diff + i, &sum, 8);
  }
  for (; i < count; ++i) diff[i] = (unsigned char)(diff[i] + source[i]);
}

// Runs the control triples over the blocks. Every check compares lengths
// (what a triple asks for against what is left), so no pointer or sum is
// ever formed outside the buffers.
static int RunTriples(const PatchHeader *header, unsigned char *body, const unsigned char *source,
                      FILE *output) {
  const unsigned char *control = body;
  unsigned char *diff = body + header->controlLength;
  const unsigned char *extra = diff + header->diffLength;
  uint32_t diffLeft = header->diffLength;
  uint32_t extraLeft = header->extraLength;
  uint32_t sourcePosition = 0;

  for (uint32_t at = 0; at < header->controlLength; at += kControlTripleSize) {
    uint32_t x = ReadBigEndian32(control + at);
    uint32_t y = ReadBigEndian32(control + at + 4);
    int32_t z = (int32_t)ReadBigEndian32(control + at + 8);

    if (x > header->sourceLength - sourcePosition) return RESULT_BAD_PATCH;
    if (x > diffLeft) return RESULT_BAD_PATCH;
    AddBytes(diff, source + sourcePosition, x);
    if (x > 0 && fwrite(diff, 1, x, output) != x) return RESULT_WRITE_FAILED;
    diff += x;
    diffLeft -= x;

    if (y > extraLeft) return RESULT_BAD_PATCH;
    if (y > 0 && fwrite(extra, 1, y, output) != y) return RESULT_WRITE_FAILED;
    extra += y;
    extraLeft -= y;

    // The move is made in 64 bits: x + z, with z signed, cannot wrap there.
    int64_t next = (int64_t)sourcePosition + x + z;
    if (next < 0 || next > (int64_t)header->sourceLength) return RESULT_BAD_PATCH;
    sourcePosition = (uint32_t)next;
  }
  return RESULT_OK;
}

int ApplyPatch(const PatchHeader *header, FILE *patch, const unsigned char *source, FILE *output) {
  uint64_t bodyLength = (uint64_t)header->controlLength + header->diffLength + header->extraLength;
  if (bodyLength > SIZE_MAX) return RESULT_PATCH_NO_MEMORY;
  // malloc(0) may give none: keep at least one byte so an empty body is fine.
  unsigned char *body = (unsigned char *)malloc(bodyLength > 0 ? (size_t)bodyLength : 1);
  if (!body) return RESULT_PATCH_NO_MEMORY;

  int rv;
  if (!read_exactly(patch, body, bodyLength))
    rv = RESULT_READ_FAILED;
  else if (header->controlLength % kControlTripleSize != 0)
    rv = RESULT_BAD_PATCH;  // a partial triple would be read from outside the block
  else
    rv = RunTriples(header, body, source, output);
  free(body);
  return rv;
}
