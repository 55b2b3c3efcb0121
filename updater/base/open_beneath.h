// Reaching a path beneath a directory without following a symbolic link
// in any of its components. Recovery after a crash acts on paths that it
// reads back from the disk (a journal, a swap marker's place), and a
// replace request writes its log below the installation: a link planted
// at one of their folders must never carry a removal, a rename or a write
// elsewhere, so each component is opened from the one before it with
// O_NOFOLLOW, and the last one is then used by name through the
// descriptor of its folder.
#pragma once

enum BeneathResult {
  BENEATH_OK,
  // A component is missing or is not a directory: nothing stands at the
  // path.
  BENEATH_MISSING,
  // A component is a symbolic link, or "..", or turned into a link while it
  // was opened.
  BENEATH_LINK,
  // A component could not be examined or opened (errno set).
  BENEATH_FAILED,
};

// Opens the directory at the path beneath the directory open at base
// (AT_FDCWD: the working directory), for reading. Empty and "."
// components stand for the directory they are in; an empty path is base
// itself. On BENEATH_OK *fd is the new descriptor, else -1.
BeneathResult open_dir_beneath(int base, const char *path, int *fd);

// Opens the directory that holds the path's last component in the same
// way; *name then points at that component inside path.
BeneathResult open_parent_beneath(int base, const char *path, int *fd, const char **name);
