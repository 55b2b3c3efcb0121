#include "archive/patch.h"

#include <sys/stat.h>

#include <cerrno>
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

// One block of the patch file, read front to back through a buffer.
struct BlockReader {
  int fd;
  off_t next;       // offset in the file of the first byte not yet read
  uint32_t unread;  // bytes of the block not yet read
  unsigned char *buffer;
  uint32_t capacity;
  uint32_t at, end;  // the bytes read and not yet used: buffer[at, end)
};

static BlockReader StartBlock(int fd, uint64_t offset, uint32_t length, unsigned char *buffer,
                              uint32_t capacity) {
  return {fd, (off_t)offset, length, buffer, capacity, 0, 0};
}

// Makes sure the buffer holds at least one unused byte, reading the next
// part of the block when it holds none. False when the block has nothing
// left to read or the read fails or comes short.
static bool FillBlock(BlockReader *block) {
  if (block->at < block->end) return true;
  uint32_t ask = block->unread < block->capacity ? block->unread : block->capacity;
  if (ask == 0 || !pread_exactly(block->fd, block->buffer, ask, block->next)) return false;
  block->next += ask;
  block->unread -= ask;
  block->at = 0;
  block->end = ask;
  return true;
}

// The source, read through the window, which holds `length` source bytes
// from position `start`.
struct SourceWindow {
  int fd;
  uint32_t sourceLength;
  unsigned char *bytes;
  uint32_t start, length;
};

// Points *bytes at the source byte at the position (which is before
// sourceLength), with *count bytes from there in the window; the window is
// read at the position when it does not hold it. False when that read
// fails or comes short: the file is no longer the source that was checked
// (it was cut or changed length since), or cannot be read, and a patched
// file made of anything else would be silently wrong.
static bool SourceAt(SourceWindow *window, uint32_t position, const unsigned char **bytes,
                     uint32_t *count) {
  if (position < window->start || position - window->start >= window->length) {
    uint32_t left = window->sourceLength - position;
    uint32_t ask = left < kPatchSourceWindowSize ? left : kPatchSourceWindowSize;
    if (!pread_exactly(window->fd, window->bytes, ask, (off_t)position)) {
      window->length = 0;
      return false;
    }
    window->start = position;
    window->length = ask;
  }
  *bytes = window->bytes + (position - window->start);
  *count = window->length - (position - window->start);
  return true;
}

static uint32_t Smallest(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Runs the control triples over the blocks. Every check compares lengths
// (what a triple asks for against what is left), so no pointer or sum is
// ever formed outside the buffers, and each comes before the triple's
// bytes are read. A read of the patch or of the source that fails or
// comes short is RESULT_READ_FAILED: the output then stops at the last
// correct byte, for the caller to throw away.
static int RunTriples(const PatchHeader *header, BlockReader *control, BlockReader *diff,
                      BlockReader *extra, SourceWindow *source, FILE *output) {
  uint32_t diffLeft = header->diffLength;
  uint32_t extraLeft = header->extraLength;
  uint32_t sourcePosition = 0;

  for (uint32_t at = 0; at < header->controlLength; at += kControlTripleSize) {
    // The buffer holds whole triples: the block and the buffer are both
    // multiples of a triple.
    if (!FillBlock(control)) return RESULT_READ_FAILED;
    const unsigned char *triple = control->buffer + control->at;
    control->at += kControlTripleSize;
    uint32_t x = ReadBigEndian32(triple);
    uint32_t y = ReadBigEndian32(triple + 4);
    int32_t z = (int32_t)ReadBigEndian32(triple + 8);

    if (x > header->sourceLength - sourcePosition) return RESULT_BAD_PATCH;
    if (x > diffLeft) return RESULT_BAD_PATCH;
    for (uint32_t done = 0; done < x;) {
      const unsigned char *from;
      uint32_t inWindow;
      if (!FillBlock(diff) || !SourceAt(source, sourcePosition + done, &from, &inWindow))
        return RESULT_READ_FAILED;
      uint32_t piece = Smallest(Smallest(x - done, diff->end - diff->at), inWindow);
      // Each diff byte is used once: the sums go in its place.
      unsigned char *bytes = diff->buffer + diff->at;
      AddBytes(bytes, from, piece);
      if (fwrite(bytes, 1, piece, output) != piece) return RESULT_WRITE_FAILED;
      diff->at += piece;
      done += piece;
    }
    diffLeft -= x;

    if (y > extraLeft) return RESULT_BAD_PATCH;
    for (uint32_t done = 0; done < y;) {
      if (!FillBlock(extra)) return RESULT_READ_FAILED;
      uint32_t piece = Smallest(y - done, extra->end - extra->at);
      if (fwrite(extra->buffer + extra->at, 1, piece, output) != piece) return RESULT_WRITE_FAILED;
      extra->at += piece;
      done += piece;
    }
    extraLeft -= y;

    // The move is made in 64 bits: x + z, with z signed, cannot wrap there.
    int64_t next = (int64_t)sourcePosition + x + z;
    if (next < 0 || next > (int64_t)header->sourceLength) return RESULT_BAD_PATCH;
    sourcePosition = (uint32_t)next;
  }
  return RESULT_OK;
}

int ApplyPatch(const PatchHeader *header, int patchFd, int sourceFd, unsigned char *sourceWindow,
               FILE *output) {
  unsigned char *buffers = (unsigned char *)malloc((size_t)kPatchControlBufferSize +
                                                   kPatchDiffBufferSize + kPatchExtraBufferSize);
  if (!buffers) return RESULT_PATCH_NO_MEMORY;

  uint64_t controlAt = kPatchHeaderSize;
  uint64_t diffAt = controlAt + header->controlLength;
  uint64_t extraAt = diffAt + header->diffLength;
  uint64_t end = extraAt + header->extraLength;
  int rv;
  struct stat st;
  // The blocks are read as the triples need them: a patch file that does
  // not hold them all fails here, before anything is written.
  if (fstat(patchFd, &st) != 0 || (uint64_t)st.st_size < end)
    rv = RESULT_READ_FAILED;
  else if (header->controlLength % kControlTripleSize != 0)
    rv = RESULT_BAD_PATCH;  // a partial triple would be read from outside the block
  else {
    unsigned char *diffBuffer = buffers + kPatchControlBufferSize;
    BlockReader control =
        StartBlock(patchFd, controlAt, header->controlLength, buffers, kPatchControlBufferSize);
    BlockReader diff =
        StartBlock(patchFd, diffAt, header->diffLength, diffBuffer, kPatchDiffBufferSize);
    BlockReader extra = StartBlock(patchFd, extraAt, header->extraLength,
                                   diffBuffer + kPatchDiffBufferSize, kPatchExtraBufferSize);
    SourceWindow source = {sourceFd, header->sourceLength, sourceWindow, 0, 0};
    rv = RunTriples(header, &control, &diff, &extra, &source, output);
  }
  // The caller logs the errno of a failed write.
  int error = errno;
  free(buffers);
  errno = error;
  return rv;
}
