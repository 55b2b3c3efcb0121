// The caller adjustment of permission bits: without LIST_OWNER or
// LIST_GROUP, the letters show what the caller itself may do rather than
// what the stored bits grant someone else.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// The process's effective ids, taken once for a whole listing.
struct Caller {
  uid_t uid;
  gid_t gid;
};

// The object's mode with the owner read and write bits cleared when
// LIST_OWNER is clear and a caller other than root does not own the
// object, and the group read and write bits cleared when LIST_GROUP is
// clear and a caller whose group is not 0 is not in the object's group.
// Execute bits, "other" bits and the file type stay.
mode_t effective_mode(const struct stat *st, const Caller *caller, uint8_t flags);
