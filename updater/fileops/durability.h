// Making what the updater wrote survive a power cut. File data and a
// directory's entries reach the disk when they are synced, not when they
// are written or renamed; the run writes everything first and syncs in a
// few calls afterwards: one syncfs for the file data of a whole file
// system, one fsync per directory whose entries changed.
#pragma once

#include <cstddef>

// Syncs the entries of the directory at the path (fsync on the directory).
// 0, or RESULT_WRITE_FAILED (logged).
int sync_directory(const char *dir);

// Syncs the directory that holds the path: the text before its last "/",
// or "." when it has none. 0, or RESULT_WRITE_FAILED (logged).
int sync_parent_directory(const char *path);

// Syncs every file and directory of the file system that holds the path
// (syncfs). 0, or RESULT_WRITE_FAILED (logged).
int sync_file_system(const char *path);

// A set of directories whose entries a run changed, synced together.
struct DirectorySet {
  char **dirs = nullptr;
  int count = 0;
  int capacity = 0;
  bool incomplete = false;  // a directory could not be noted (no memory)
};

// Notes the directory that holds the path (see sync_parent_directory).
void note_parent_directory(DirectorySet *set, const char *path);
// Notes the directory itself.
void note_directory(DirectorySet *set, const char *dir);
// Syncs every noted directory once; withFileData first syncs the file
// data of each file system that holds one of them (syncfs, once per file
// system), so that files written into the directories are on the disk too.
// 0, or RESULT_WRITE_FAILED (logged) for the first failure, or when a
// directory could not be noted.
int sync_directories(DirectorySet *set, bool withFileData);
void free_directory_set(DirectorySet *set);

// Syncs the file system that holds the tree, then every directory of the
// tree and the directory above it, so that a tree made by copying is on
// the disk whole. Links are not followed. 0, or RESULT_WRITE_FAILED
// (logged).
int sync_tree(const char *root);

// Replaces the file of the name in the folder open at dir whole: writes
// the bytes as a new file newName (mode 0600; a leftover of that name is
// removed first and a link there is never followed), syncs it, renames it
// to name and syncs the folder, so that after a power cut name holds its
// old bytes or every new one. Unlogged, for the caller's own line: 0, or
// the errno of the call that failed, with *step naming it ("create",
// "write", "rename" or "sync") and *failed the file it failed on.
int replace_file_at(int dir, const char *newName, const char *name, const void *bytes,
                    size_t length, const char **step, const char **failed);
