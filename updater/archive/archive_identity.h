// What tells one update archive from another: the size of what a
// signature of it covers (the archive without its signature entries) and
// the first 32 bytes of that form's SHA-512, which a signature check
// computes anyway; or, where its signature area cannot be read, the size
// and BLAKE2b-256 of all its bytes. A run's journal keeps it, so that a
// run started again after a crash knows whether its archive is the very
// one already applied. A CRC would not do: anyone can make another
// archive with the same size and CRC, and have it taken for the one
// applied. An updater with keys takes the identity from the pass that
// checks the signatures.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kArchiveDigestSize = 32;

struct ArchiveIdentity {
  uint64_t size;
  unsigned char digest[kArchiveDigestSize];
};

// Reads the archive open at fd once, by position, so that the
// descriptor's own offset stays where it is. False when it cannot be read
// (errno set) or the digest cannot be made.
bool IdentifyArchive(int fd, ArchiveIdentity *identity);

// True when both name the same archive.
bool SameArchive(const ArchiveIdentity *a, const ArchiveIdentity *b);

// The identity as the run's files on the disk keep it: "<size> <digest,
// 64 lowercase hex digits>", with room for the largest size and a NUL.
constexpr size_t kArchiveFieldSize = 2 * kArchiveDigestSize + 22;

// The identity's field into field (kArchiveFieldSize bytes).
void FormatArchiveField(const ArchiveIdentity *archive, char *field);

// Reads an identity's field. False unless it is exactly what
// FormatArchiveField writes.
bool ParseArchiveField(const char *field, ArchiveIdentity *archive);

// The size and BLAKE2b-256 of every byte of the file open at fd from its
// start, read by position so that the descriptor's own offset stays where
// it is. False when it cannot be read (errno set).
bool DigestWholeFile(int fd, uint64_t *size, unsigned char digest[kArchiveDigestSize]);
