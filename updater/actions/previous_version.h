// The store of the previous version: what a trial update keeps, once it
// has succeeded, to put the installation back exactly as it was before it,
// until the application confirms the new version (the store is dropped)
// or asks for the old one back (the store is reverted, then dropped).
//
// The store is the folder "previous" in the apply-to directory's working
// folder ("updating"): an index, and one file per file that the update
// replaced, patched or removed, named by its number in the index ("0",
// "1", ...), moved there from its backup name. A store is made as
// "previous.new" and takes the place of "previous" only once its index
// is on the disk; a "previous.new" found later is always a leftover.
//
// Index layout ("index" in the store): NUL-terminated fields.
// "previous version 1"; the absolute path of the apply-to directory;
// "<archive size> <archive digest, 64 hex digits>" of the update that made
// the store; one field per entry, its kind letter, then its fields
// separated by one space and its path last (the path may hold spaces):
//   F<file number> <mode, octal> <size> <BLAKE2b-256, 64 hex digits> <path>
//   L<path>\0<link target>   (the target is a field of its own)
//   N<path>
//   C<path>
//   D<mode, octal> <path>
// and last "end <entry count> <BLAKE2b-256 of every byte before this
// field, 64 hex digits>". The digest only tells a torn or damaged index:
// anyone who can write the working folder can make a whole one, so every
// path is checked as a manifest path is, every file is checked against its
// size and digest before it is used, and everything is reached beneath the
// apply-to directory without following a link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_identity.h"
#include "base/limits.h"

constexpr char kPreviousStoreName[] = "previous";
constexpr char kPreviousNewStoreName[] = "previous.new";
constexpr char kPreviousIndexName[] = "index";

constexpr size_t kPreviousDigestSize = 32;

enum PreviousEntryKind : char {
  // A regular file stood at the path; the store keeps it as file number
  // `file`, with its mode word, size and digest.
  kPreviousFile = 'F',
  // A symbolic link stood at the path; its target is kept in the index.
  kPreviousLink = 'L',
  // Nothing stood at the path: the update added a file there, which a
  // revert removes.
  kPreviousAdded = 'N',
  // A folder that the update created, which a revert removes.
  kPreviousMadeDir = 'C',
  // A folder that the update removed, which a revert makes again with its
  // mode.
  kPreviousRemovedDir = 'D',
};

struct PreviousEntry {
  char kind;
  char *path;     // owned; relative to the apply-to directory
  char *target;   // owned; kPreviousLink only, else null
  int32_t file;   // kPreviousFile: its number in the store
  uint32_t mode;  // kPreviousFile, kPreviousRemovedDir: the whole mode word
  uint64_t size;  // kPreviousFile
  unsigned char digest[kPreviousDigestSize];  // kPreviousFile
};

struct PreviousVersion {
  PreviousVersion() = default;
  PreviousVersion(const PreviousVersion &) = delete;
  PreviousVersion &operator=(const PreviousVersion &) = delete;
  ~PreviousVersion();

  char applyToDir[kPathBufferSize] = "";
  ArchiveIdentity archive = {0, {0}};
  PreviousEntry *entries = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  // The digest of the index as read or written (its end field), which
  // names this store: a revert's journal carries it.
  unsigned char indexDigest[kPreviousDigestSize] = {0};
};

// Appends an entry with copies of the path (and target). False when
// memory is short (nothing appended).
bool AddPreviousEntry(PreviousVersion *store, const PreviousEntry &entry);

// The index's bytes in a new buffer (freed by the caller), the digest
// stored into store->indexDigest; none without memory.
char *SerializePreviousVersion(PreviousVersion *store, size_t *length);

// Parses an index's bytes into the empty store. False when they are not a
// whole index (layout, counts, digest), or an entry's path is not a path
// a manifest may name, or file numbers are not 0, 1, ... in order.
bool ParsePreviousVersion(const char *bytes, size_t length, PreviousVersion *store);

// Writes the index into the store folder open at storeDir as
// "index.new", syncs it, renames it to "index" and syncs the folder. 0 or
// RESULT_WRITE_FAILED (logged).
int WritePreviousIndex(int storeDir, PreviousVersion *store);

// Reads and parses the index of the store folder open at storeDir. 0,
// RESULT_READ_FAILED (logged) when it cannot be read, or
// RESULT_BAD_PREVIOUS_VERSION (logged) when it is not a whole index.
int ReadPreviousIndex(int storeDir, PreviousVersion *store);

// Checks the store file of the entry (kPreviousFile) in the store folder
// open at storeDir: a regular file, not a link, of the entry's size,
// mode and digest. 0, or RESULT_BAD_PREVIOUS_VERSION (logged).
int CheckPreviousFile(int storeDir, const PreviousEntry &entry);

// Takes the BLAKE2b-256 of the regular file open at fd from its start,
// with its size. False when it cannot be read (errno set).
bool DigestPreviousFile(int fd, uint64_t *size, unsigned char *digest);
