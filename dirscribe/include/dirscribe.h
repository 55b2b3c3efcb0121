// The folder-listing routine: describes one directory, or one file, as an
// XML document in the folder-listing object format of the OBEX
// file-transfer protocol.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bits of the flag word. The command line sets the first six; the last
// two are for programs that call the routine themselves.
enum {
  LIST_PARENT = 0x01,     // a parent-folder element follows the root start tag
  LIST_HIDDEN = 0x02,     // entries whose name begins with "." are listed too
  LIST_TIMES = 0x04,      // created, modified and accessed attributes
  LIST_PERMS = 0x08,      // user-perm, group-perm and other-perm attributes
  LIST_OWNER = 0x10,      // owner attribute; owner permission bits taken as stored
  LIST_GROUP = 0x20,      // group attribute; group permission bits taken as stored
  LIST_NO_WRITE = 0x40,   // no "W" letter in any permission attribute
  LIST_NO_DELETE = 0x80,  // no "D" letter in any permission attribute
};

// Writes the folder-listing document of path (a directory or a regular
// file) to out. Returns 0 when the document was written; -EINVAL when the
// path was refused, with nothing written; -ENOTDIR when the path's status
// cannot be read or it is neither a regular file nor a directory, after a
// document without entries; any other negated errno value when the
// directory could not be read to its end, after a document that holds the
// entries read so far.
int dirscribe(FILE *out, const char *path, uint8_t flags);

#ifdef __cplusplus
}
#endif
