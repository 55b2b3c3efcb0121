// Compression of archive items, and the staging folder beside an archive
// that the tools compress items into before the archive is written.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Writes the bzip2 stream (block size 9) of everything read from in to
// out. False on a read, compression, write or memory failure. Calls on
// different streams may run on several threads at once.
bool Compress(FILE *in, FILE *out);

// Writes the bzip2 stream of everything read from in to a new file at
// dest, making dest's folders first, with the permission bits of mode
// whatever the umask; the compressed size goes to size when it is given.
// False after a message on standard error that starts with the program's
// name: "cannot write DEST" when dest cannot be made, else "NAME: could
// not be compressed".
bool StageCompressed(const char *program, FILE *in, const char *dest, mode_t mode, const char *name,
                     off_t *size);

// Removes the staging folder and everything in it, links not followed.
// False when the folder is still there afterwards.
bool RemoveStage(const char *stage);
