// Signing update archives and checking their signatures.
//
// A signature covers the archive as it is without signatures: every byte
// of the file but the signature entries, with the signature count 0 and
// the index offset, the archive size and each item's offset read as they
// were before the entries were put in. Adding a signature therefore leaves
// every earlier one valid, and no item, index entry, product information
// or additional block can change without breaking all of them. An archive
// of the older layout has no room for signatures: its whole file is what
// a signature would cover, and it cannot be signed.
#pragma once
#include <cstddef>

#include "archive/archive_identity.h"
#include "archive/item_digests.h"
#include "archive/signature_area.h"

struct PublicKey {
  unsigned char bytes[kPublicKeySize];
};

// A signing key as the crypto library keeps it: the 32-byte seed, then
// the public key. Wiped by its users once they are done with it.
constexpr size_t kSecretKeySize = 64;
struct SecretKey {
  unsigned char bytes[kSecretKeySize];
};

// What one signature entry turned out to be against the given keys.
enum SignatureState {
  SIGNATURE_VALID,              // made by a given key over this archive
  SIGNATURE_INVALID,            // names a given key but does not verify
  SIGNATURE_UNKNOWN_KEY,        // made by a key that was not given
  SIGNATURE_UNKNOWN_ALGORITHM,  // of an algorithm this library lacks
};

// The outcome for the whole archive, the first that applies.
enum SignatureVerdict {
  VERDICT_SIGNED,             // at least one signature is valid
  VERDICT_DAMAGED,            // the signature area or the index is damaged
  VERDICT_READ_FAILED,        // the archive could not be read
  VERDICT_BAD_SIGNATURE,      // a given key's signature does not verify
  VERDICT_UNKNOWN_ALGORITHM,  // only signatures of unknown algorithms
  VERDICT_NOT_SIGNED,         // no signature by a given key at all
};

struct SignatureCheck {
  SignatureArea area;
  SignatureState states[kMaxSignatures];
  // The archive's identity, taken in the same pass as the signatures'
  // digest (see DigestArchiveIdentity); identified says whether that pass
  // was made.
  ArchiveIdentity identity;
  bool identified;
};

// Checks the signatures of the archive open at fd against the keys,
// reading the archive once. The verdict; *why says what was wrong for
// VERDICT_DAMAGED and VERDICT_READ_FAILED. With keep, an archive found
// VERDICT_SIGNED leaves in it the index as the check read it and the
// digest of each item's stored bytes (freed by the caller with
// FreeVerifiedIndex); for any other verdict it stays empty.
SignatureVerdict CheckArchiveSignatures(int fd, const PublicKey *keys, int keyCount,
                                        SignatureCheck *check, const char **why,
                                        VerifiedIndex *keep = nullptr);

// Why an archive is not signed at a name that is a symbolic link.
extern const char kArchiveNameIsALink[];

// The text a why pointer is set to when the archive itself cannot be read
// (the disk's failure, not the archive's): compared by address.
extern const char kArchiveReadFailure[];

// The identity of the archive open at fd whose layout and signature area
// were read into area: the size of its unsigned form and the first 32
// bytes of that form's SHA-512, the very bytes a signature covers, read
// once. Archives
// that differ only in their signatures have the same identity. False with
// *why set when the archive cannot be read or its index is damaged.
bool DigestArchiveIdentity(int fd, const SignatureArea *area, ArchiveIdentity *identity,
                           const char **why);

// The result code of a verdict: RESULT_OK for VERDICT_SIGNED,
// RESULT_READ_FAILED for VERDICT_READ_FAILED, else the code of its own.
int SignatureVerdictResult(SignatureVerdict verdict);

// Adds a signature by each key to the archive at the path, rewriting it
// through a temporary file beside it that replaces it once it is on the
// disk. Refused for a symbolic link at the path (left as it is), an
// archive of the older layout, one that would hold more than 8
// signatures, and a key that has signed it already. True, or false with
// *why set, the archive unchanged (but for a failed sync of its folder,
// reported after the signed archive took its place) and no temporary
// file left; a hang-up, interrupt or termination signal that arrives
// while the temporary file exists removes it before the process ends.
bool SignArchive(const char *path, const SecretKey *keys, int keyCount, const char **why);

// The crypto library is ready for use; false when it cannot start.
bool StartSigningLibrary();
