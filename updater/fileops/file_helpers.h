// Careful file primitives through which every change to the installation
// goes. Each failure they detect themselves is written to the update log.
// Paths they compose are formatted into 1024-byte buffers and cut to 1023
// characters. A "writable path" is a caller's buffer that the function may
// change for a moment and restores before it returns.
#pragma once

struct stat;

#include <sys/types.h>

#include <cstdio>

// The owner-write permission bit.
constexpr mode_t kOwnerWriteBit = 0200;
// Mode of the directories that ensure_parent_dir creates (umask applies).
constexpr mode_t kNewDirectoryMode = 0755;

// Creates every missing directory above the last component of the path
// (never the last component itself). 0, or RESULT_WRITE_FAILED.
int ensure_parent_dir(char *path);

// As ensure_parent_dir, and calls made with each directory it creates
// (also when it fails part way) and the caller's data, so that the caller
// can take them away again.
int ensure_parent_dir_noting(char *path, void (*made)(const char *dir, void *data), void *data);

// Whether something stands at the path: 1 yes, 0 no (the path or one of
// its directories is missing), -1 when that cannot be told (errno says
// why). With followLinks a dangling symbolic link counts as missing. An
// error is never taken for absence, so that nothing present is skipped
// or overwritten because a status query failed.
int path_existence(const char *path, bool followLinks);

// Adds the owner-write bit to the path's mode when it is clear. A link is
// never followed: neither it nor what it points to changes. Failures are
// ignored.
void make_owner_writable(const char *path);

// Opens the path as a stdio stream. An open that writes first makes the
// path owner-writable, then forces the path's mode to the given mode word
// and succeeds only when the file then has exactly that mode word, file
// type included. A read-only open leaves the file as it was.
FILE *open_with_mode(const char *path, const char *openMode, mode_t mode);

// Creates a new file at the path and opens it for reading and writing as a
// stdio stream, as "wb+" does, but only where nothing stands: an existing
// file or a symbolic link at the name (dangling or not) makes it fail with
// EEXIST, and nothing is written through the link. The new file's mode is
// then forced to the given mode word, and the call succeeds only when the
// file has exactly that mode word, file type included. None, with errno
// set by the call that failed (EPERM for a mode word that does not take),
// when the file cannot be made so; a file it made is then removed again.
FILE *create_with_mode(const char *path, mode_t mode);
// As create_with_mode, for the name in the folder open at dirFd.
FILE *create_with_mode_at(int dirFd, const char *name, mode_t mode);

// Removes a file, a symbolic link itself or an empty directory after
// making it (not a link's target) owner-writable. The raw result: 0 or -1.
int ensure_remove(const char *path);

// ensure_remove of an entry whose status, not following a link, was just
// read into seen: the look that makes it owner-writable is not repeated.
int ensure_remove_seen(const char *path, const struct stat *seen);

// Removes the path and, for a directory, everything below it; links are
// removed, never followed, even when one takes a directory's place while
// the removal works. 0, or -1 (also for a missing path, unlogged).
int ensure_remove_recursive(const char *path);

// As ensure_remove_recursive, for the entry name of the directory open at
// dirFd; path names it in messages.
int ensure_remove_recursive_at(int dirFd, const char *name, const char *path);

// Renames source to destination, creating the destination's parents and
// removing whatever stands at the destination first. With allowDirectory
// set only regular files and directories are renamed. 0, or
// RESULT_READ_FAILED, RESULT_WRITE_FAILED, RESULT_UNEXPECTED_FILE.
int rename_file(const char *source, char *destination, bool allowDirectory);

// rename_file for a destination in the source's own folder (a backup
// name): that folder stands whenever the source does, so no parent is
// looked for or made.
int rename_file_beside(const char *source, const char *destination, bool allowDirectory);
