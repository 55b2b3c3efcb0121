/*
 * Clears an object's owner or group read and write bits unless the caller's id matches that owner
 * or group, the caller's id is 0, or the matching flag is set.
 */
#include "effective_mode.h"

#include "dirscribe.h"

mode_t effective_mode(const struct stat *st, const Caller *caller, uint8_t flags) {
  mode_t mode = st->st_mode;
  // Example: mode 0644, owner uid 5, caller uid 7, no LIST_OWNER gives 0044.
  if (!(flags & LIST_OWNER) && st->st_uid != caller->uid && caller->uid != 0)
    mode &= ~static_cast<mode_t>(S_IRUSR | S_IWUSR);
  if (!(flags & LIST_GROUP) && st->st_gid != caller->gid && caller->gid != 0)
    mode &= ~static_cast<mode_t>(S_IRGRP | S_IWGRP);
  return mode;
}
