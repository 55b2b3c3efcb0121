// The status file "update.status" in the update directory: the outcome of
// a run as a few bytes of text ("applying", "succeeded\n", "applied\n",
// "failed: %d\n", "pending"), rewritten whole at each change.
#pragma once

// Writes the text, without terminator, as the whole content of the status
// file in the update directory, creating missing parent directories; a symbolic link
// at the file's name is never written through. True only when every byte
// of the text reached the file.
bool WriteStatusFile(const char *updateDir, const char *text);
