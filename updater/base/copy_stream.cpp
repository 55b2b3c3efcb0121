#include "base/copy_stream.h"

// Writes all the bytes, going on after partial writes. False when a write
// takes nothing.
static bool write_all(FILE *file, const char *bytes, size_t count) {
  while (count > 0) {
    size_t written = fwrite(bytes, 1, count, file);
    if (written == 0) return false;
    bytes += written;
    count -= written;
  }
  return true;
}

int copy_stream(FILE *in, FILE *out, char *buffer, size_t size) {
  while (!feof(in)) {
    size_t count = fread(buffer, 1, size, in);
    if (ferror(in)) return COPY_STREAM_READ;
    if (!write_all(out, buffer, count)) return COPY_STREAM_WRITE;
  }
  return COPY_STREAM_OK;
}
