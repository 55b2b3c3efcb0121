// Copying what is left of one open stream into another. The callers keep
// their own log lines and result codes: the copy says which side failed.
#pragma once

#include <cstddef>
#include <cstdio>

// The side of copy_stream that failed; errno is still the failed call's.
enum CopyStreamStep {
  COPY_STREAM_OK = 0,
  COPY_STREAM_READ,   // a read stopped on an error
  COPY_STREAM_WRITE,  // a write took nothing
};

// Copies from in to out until in ends, through the caller's buffer of size
// bytes, going on after partial writes. A piece whose read failed is not
// written. COPY_STREAM_OK, or the side that failed.
int copy_stream(FILE *in, FILE *out, char *buffer, size_t size);
