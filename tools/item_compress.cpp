#include "item_compress.h"

#include <bzlib.h>

#include <cstring>

// Size of the buffers the data goes through on each side.
constexpr size_t kCompressBufferSize = 65536;
constexpr int kBzip2BlockSize = 9;

bool Compress(FILE *in, FILE *out) {
  static char input[kCompressBufferSize];
  static char output[kCompressBufferSize];
  bz_stream bz;
  memset(&bz, 0, sizeof(bz));
  if (BZ2_bzCompressInit(&bz, kBzip2BlockSize, 0, 0) != BZ_OK) return false;

  bool ok = true;
  int action = BZ_RUN;
  for (;;) {
    if (action == BZ_RUN && bz.avail_in == 0) {
      size_t count = fread(input, 1, sizeof(input), in);
      if (ferror(in)) {
        ok = false;
        break;
      }
      if (count == 0) action = BZ_FINISH;
      bz.next_in = input;
      bz.avail_in = (unsigned)count;
    }
    bz.next_out = output;
    bz.avail_out = (unsigned)sizeof(output);
    int step = BZ2_bzCompress(&bz, action);
    if (step < 0) {
      ok = false;
      break;
    }
    size_t produced = sizeof(output) - bz.avail_out;
    if (produced > 0 && fwrite(output, 1, produced, out) != produced) {
      ok = false;
      break;
    }
    if (step == BZ_STREAM_END) break;
  }
  BZ2_bzCompressEnd(&bz);
  return ok;
}
