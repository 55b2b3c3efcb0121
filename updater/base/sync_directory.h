// Making a directory's entries durable: after a file in it is created,
// renamed or removed, the change is on the disk only once the directory
// itself is synced.
#pragma once

// The directory that holds the path ("." for a bare name, "/" for a name
// at the top), cut to fit kPathBufferSize bytes, into dir of that size.
void parent_directory_of(const char *path, char *dir);

// Opens the directory and syncs it. 0, or the errno of the call that
// failed.
int fsync_directory(const char *dir);

// fsync_directory for the directory that holds the path.
int fsync_parent_directory(const char *path);
