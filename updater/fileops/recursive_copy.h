// The staged copy of a background update: a whole tree copied file by
// file with its permission bits, links as links, leaving out the entries
// whose full source path is named in the skip list.
#pragma once

#include "base/limits.h"

// Full source paths to leave out, compared without regard to case; an
// empty one leaves out nothing.
struct CopySkipList {
  char paths[3][kPathBufferSize] = {};
};

// Size of the buffer a file copy goes through where the kernel does not
// copy the data itself.
constexpr int kCopyBufferSize = 32768;
// Most bytes of a link target that are copied.
constexpr int kMaxLinkTarget = 1024;

// Copies a file, link or directory tree. 0, or the first failure:
// RESULT_READ_FAILED, RESULT_WRITE_FAILED, RESULT_NO_MEMORY,
// RESULT_MODE_NOT_SET, or RESULT_NAME_TOO_LONG for a source or destination
// path that would not fit its buffer.
int ensure_copy_recursive(const char *source, const char *destination, const CopySkipList *skip);

// Copies one file (or link) with the source's mode word.
int ensure_copy(const char *source, const char *destination);

// Creates a link at the destination with the source link's target text.
// 0 or RESULT_READ_FAILED.
int ensure_copy_symlink(const char *source, const char *destination);
