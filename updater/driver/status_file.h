// The status file "update.status" in the update directory: the outcome of
// a run as a few bytes of text ("applying", "succeeded\n", "applied\n",
// "failed: %d\n", "pending"), replaced whole at each change, so that a
// run stopped at any moment leaves either the old text or the new one.
#pragma once

// Writes the text, without terminator, into a new file at the working name
// "update.status.new" in the update directory (creating missing parent
// directories), syncs it and renames it over the status file, then syncs
// the directory. A symbolic link at either name is replaced, never written
// through. True only when every byte of the text reached the disk under
// the status file's name; on failure the working file is removed and the
// old status stays. A status path that would not fit its buffer is
// refused.
bool WriteStatusFile(const char *updateDir, const char *text);
