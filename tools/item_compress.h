// Compression of archive items, shared by the tools that make archives.
#pragma once

#include <cstdio>

// Writes the bzip2 stream (block size 9) of everything read from in to
// out. False on a read, compression or write failure.
bool Compress(FILE *in, FILE *out);
