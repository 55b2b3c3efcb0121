// The run's working directory, "updating" under the apply-to directory,
// where the manifest and the patch files are extracted. The updater
// reaches it only through a descriptor opened without following a link,
// and makes its files there fresh, so that a link planted in its place or
// at one of its names never sends the updater's writes, reads or removals
// anywhere else.
#pragma once

// Opens the working directory of the apply-to directory, never through a
// symbolic link. The descriptor, or -1 with *result set: RESULT_BAD_WORKING_DIR (logged) when
// a link or anything but a directory stands there, otherResult (logged
// unless it is RESULT_OK; errno kept) on any other failure, a missing
// directory included.
int open_working_dir(const char *applyToDir, int otherResult, int *result);

// Removes the file name from the working directory, a link as a link;
// nothing when the working directory cannot be opened. Failures are
// ignored.
void remove_working_file(const char *applyToDir, const char *name);
