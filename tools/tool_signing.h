// Signing the archives the tools write: the secret keys named on a command
// line, read at start-up so that a bad key file fails before any work, and
// the signing step that ends a build.
#pragma once

#include "archive/archive_signing.h"

// One key for each signature an archive can hold.
constexpr int kMaxSigningKeys = kMaxSignatures;

// Reads each secret key file into keys. On failure says which file on
// standard error ("PROGRAM: PATH: why", the path escaped), wipes the keys read so far and
// returns false. The key itself is never printed.
bool ReadSigningKeys(const char *program, const char *const *paths, int count, SecretKey *keys);

void WipeSigningKeys(SecretKey *keys, int count);

// Refuses a symbolic link at the name of an archive that is to be made
// and signed, before any work: signing replaces the file at that name, so
// the link would go and what it points to get the unsigned archive. True
// when no link stands there; false after a message.
bool CheckSignedArchiveName(const char *program, const char *archivePath);

// Signs the archive just written at the path with every key. On failure
// says why on standard error and removes the archive: an unsigned archive
// is never left where a signed one was asked for.
bool SignNewArchive(const char *program, const char *archivePath, const SecretKey *keys, int count);
