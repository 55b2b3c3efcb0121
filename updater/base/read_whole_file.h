// Reading a file, or a known number of bytes of a stream or of a
// descriptor at an offset, into memory.
// The callers keep their own log lines: the reader says which step failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The largest single fread: larger reads are made in pieces of this size.
constexpr size_t kMaxSingleRead = 2147483647;

// Reads exactly length bytes from the stream into buffer, in pieces of at
// most kMaxSingleRead. True when all of them came.
bool read_exactly(FILE *stream, void *buffer, uint64_t length);

// Reads exactly length bytes of the descriptor from the offset into
// buffer, going on after a read that brings fewer or is interrupted; the
// descriptor's own position is left alone. False when the file ends first
// or a read fails.
bool pread_exactly(int fd, void *buffer, size_t length, off_t offset);

// The step of read_whole_file that failed.
enum ReadWholeFileStep {
  READ_WHOLE_OK = 0,
  READ_WHOLE_OPEN,    // fopen failed
  READ_WHOLE_STAT,    // fstat failed
  READ_WHOLE_MEMORY,  // the size does not fit in memory, or malloc failed
  READ_WHOLE_READ,    // a read came short
  // read_whole_file_at: what stands at the name is not a regular file (a
  // link among them) or is larger than asked for.
  READ_WHOLE_NOT_FILE,
};

// Reads the file at path whole into a new NUL-terminated buffer (*contents,
// freed by the caller) of *length bytes and the terminator. READ_WHOLE_OK,
// or the step that failed, with *contents left null.
int read_whole_file(const char *path, char **contents, size_t *length);

// As read_whole_file, for the regular file of that name in the folder open
// at dir, of at most maxSize bytes. A link at the name is never followed
// and a FIFO there never waited on: both are READ_WHOLE_NOT_FILE. errno
// is that of the call that failed.
int read_whole_file_at(int dir, const char *name, off_t maxSize, char **contents, size_t *length);
