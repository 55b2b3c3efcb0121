#include "archive/archive_signing.h"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive_file.h"
#include "archive/big_endian.h"
#include "base/read_whole_file.h"
#include "base/result_codes.h"
#include "base/sync_directory.h"
#include "base/write_exactly.h"

// Bytes read at a time while the archive is hashed or copied.
static const size_t kCopyBufferSize = 65536;

const char kArchiveReadFailure[] = "the archive cannot be read";
const char kArchiveNameIsALink[] =
    "the archive's name is a symbolic link, which signing would replace";
// The one failure that is the disk's, not the archive's.
static const char *const kReadFailure = kArchiveReadFailure;

// Where the bytes of an archive go as they are made: a hash, or a file.
struct ArchiveSink {
  bool (*write)(void *user, const unsigned char *bytes, size_t length);
  void *user;
};

// The signature entries an archive is written with, in their file form.
struct EntryBytes {
  uint32_t count;
  const unsigned char *bytes;
  uint32_t size;
};

bool StartSigningLibrary() { return sodium_init() >= 0; }

// Passes the file's bytes from start up to end to the sink as they are,
// and to the items' hasher when there is one.
static bool EmitRange(int fd, uint64_t start, uint64_t end, ArchiveSink *sink, ItemHasher *items,
                      const char **why) {
  unsigned char buffer[kCopyBufferSize];
  while (start < end) {
    size_t piece = end - start < sizeof(buffer) ? (size_t)(end - start) : sizeof(buffer);
    if (!pread_exactly(fd, buffer, piece, (off_t)start)) {
      *why = kReadFailure;
      return false;
    }
    if (!sink->write(sink->user, buffer, piece)) {
      *why = "the signed archive cannot be written";
      return false;
    }
    if (items && !HashItemBytes(items, start, buffer, piece)) {
      *why = "no memory for the items' digests";
      return false;
    }
    start += piece;
  }
  return true;
}

// What is wrong with an index entry's item (its offset and stored length)
// for the unsigned form and for signing, or none.
static const char *ItemPlacementProblem(const SignatureArea *area, uint32_t offset, uint32_t length,
                                        uint32_t shift) {
  if (area->hasArea && offset < area->entriesEnd)
    return "an item's data begins inside the signature area";
  // Index bytes change when signatures are added (the offsets move), so
  // an item that overlapped them would read otherwise than it was signed.
  if (area->hasArea && (uint64_t)offset + length > area->indexOffset)
    return "an item's data runs into the archive's index";
  // Moved behind new signatures, an offset near 4 GiB would wrap past 0
  // into the signature area.
  if ((int64_t)offset + (int32_t)shift > (int64_t)UINT32_MAX)
    return "an item's data would lie beyond 4 GiB";
  return nullptr;
}

// The archive's index, read once: its size field and its entries as they
// are in the file.
struct IndexBytes {
  unsigned char sizeBytes[4];
  unsigned char *entries;
  uint32_t size;
};

// Reads the index of the archive into memory. False with *why set.
static bool ReadIndexBytes(int fd, const SignatureArea *area, IndexBytes *index, const char **why) {
  index->entries = nullptr;
  if (!pread_exactly(fd, index->sizeBytes, sizeof(index->sizeBytes), (off_t)area->indexOffset)) {
    *why = kReadFailure;
    return false;
  }
  index->size = ReadBigEndian32(index->sizeBytes);
  uint64_t indexStart = (uint64_t)area->indexOffset + 4;
  if (indexStart + index->size > area->fileSize) {
    *why = "the archive's index runs past its end";
    return false;
  }
  index->entries = (unsigned char *)malloc(index->size ? index->size : 1);
  if (!index->entries) {
    *why = "no memory for the archive's index";
    return false;
  }
  if (!pread_exactly(fd, index->entries, index->size, (off_t)indexStart)) {
    *why = kReadFailure;
    free(index->entries);
    index->entries = nullptr;
    return false;
  }
  return true;
}

// A copy of the index entries with each item's offset moved by shift
// (modulo 2^32, as the unsigned form is defined), in *shifted (freed by
// the caller). Every entry must be whole and its item must lie after the
// signature entries. False with *why set.
static bool ShiftIndex(const SignatureArea *area, const IndexBytes *index, uint32_t shift,
                       unsigned char **shifted, const char **why) {
  unsigned char *copy = (unsigned char *)malloc(index->size ? index->size : 1);
  if (!copy) {
    *why = "no memory for the archive's index";
    return false;
  }
  memcpy(copy, index->entries, index->size);
  for (uint32_t at = 0; at < index->size;) {
    const unsigned char *nul = nullptr;
    if (index->size - at > (uint32_t)kIndexEntryHeadSize)
      nul = (const unsigned char *)memchr(copy + at + kIndexEntryHeadSize, 0,
                                          index->size - at - kIndexEntryHeadSize);
    if (!nul) {
      *why = "the archive's index ends inside an entry";
      free(copy);
      return false;
    }
    uint32_t offset = ReadBigEndian32(copy + at);
    const char *problem = ItemPlacementProblem(area, offset, ReadBigEndian32(copy + at + 4), shift);
    if (problem) {
      *why = problem;
      free(copy);
      return false;
    }
    WriteBigEndian32(copy + at, offset + shift);
    at = (uint32_t)(nul + 1 - copy);
  }
  *shifted = copy;
  return true;
}

// Passes the archive open at fd to the sink as it is with its signature
// entries replaced by the given ones: the header's index offset and
// archive size and the index's item offsets move by the difference. The
// index is read first, so that with keep the items' digests are taken as
// their bytes stream past, and the index as read goes into keep.
static bool EmitArchiveWithEntries(int fd, const SignatureArea *area, const EntryBytes *entries,
                                   ArchiveSink *sink, VerifiedIndex *keep, const char **why) {
  if (!area->hasArea) return EmitRange(fd, 0, area->fileSize, sink, nullptr, why);
  uint32_t shift = entries->size - SignatureEntriesSize(area);
  unsigned char head[kSignatureEntriesPosition];
  if (!pread_exactly(fd, head, sizeof(head), 0)) {
    *why = kReadFailure;
    return false;
  }
  IndexBytes index;
  unsigned char *shifted = nullptr;
  if (!ReadIndexBytes(fd, area, &index, why)) return false;
  if (!ShiftIndex(area, &index, shift, &shifted, why)) {
    free(index.entries);
    return false;
  }
  ItemHasher *items = nullptr;
  bool ok = true;
  if (keep) {
    items = StartItemHasher(index.entries, index.size);
    if (!items) {
      *why = "no memory for the items' digests";
      ok = false;
    }
  }

  WriteBigEndian32(head + kIndexOffsetPosition, area->indexOffset + shift);
  // The size moves by the same difference, which may be negative.
  WriteBigEndian64(head + kArchiveSizePosition, ReadBigEndian64(head + kArchiveSizePosition) +
                                                    (uint64_t)(int64_t)(int32_t)shift);
  WriteBigEndian32(head + kSignatureCountPosition, entries->count);
  if (ok && (!sink->write(sink->user, head, sizeof(head)) ||
             !sink->write(sink->user, entries->bytes, entries->size))) {
    *why = "the signed archive cannot be written";
    ok = false;
  }
  ok = ok && EmitRange(fd, area->entriesEnd, area->indexOffset, sink, items, why);
  if (ok && (!sink->write(sink->user, index.sizeBytes, sizeof(index.sizeBytes)) ||
             !sink->write(sink->user, shifted, index.size))) {
    *why = "the signed archive cannot be written";
    ok = false;
  }
  free(shifted);
  uint64_t indexEnd = (uint64_t)area->indexOffset + 4 + index.size;
  ok = ok && EmitRange(fd, indexEnd, area->fileSize, sink, nullptr, why);
  if (items) {
    VerifiedIndex kept;
    if (ok && !FinishItemHasher(items, &kept)) {
      *why = "no memory for the items' digests";
      ok = false;
    } else if (!ok) {
      FreeItemHasher(items);
    }
    if (ok) {
      kept.bytes = index.entries;
      kept.size = index.size;
      index.entries = nullptr;
      *keep = kept;
    }
  }
  free(index.entries);
  return ok;
}

// The hashes that the unsigned form of an archive goes into in one pass:
// the Ed25519ph state that signatures are made and checked with, or, when
// there is none, a SHA-512 state for the archive's identity alone. The
// identity is the first half of the SHA-512 of the unsigned form, which
// the Ed25519ph state computes anyway: a check names the archive without
// a hash of its own.
struct UnsignedDigests {
  crypto_sign_state *sign;
  crypto_hash_sha512_state *identity;
};

static bool HashPiece(void *user, const unsigned char *bytes, size_t length) {
  UnsignedDigests *digests = (UnsignedDigests *)user;
  if (digests->sign && crypto_sign_update(digests->sign, bytes, length) != 0) return false;
  if (digests->identity && crypto_hash_sha512_update(digests->identity, bytes, length) != 0)
    return false;
  return true;
}

// Starts the states that are given and feeds them the unsigned form of
// the archive, reading it once; the identity is then finished into
// *identity, from a copy of the signature state's hash when there is one.
static bool DigestUnsignedForm(int fd, const SignatureArea *area, crypto_sign_state *sign,
                               ArchiveIdentity *identity, VerifiedIndex *keep, const char **why) {
  crypto_hash_sha512_state identityState;
  UnsignedDigests digests = {sign, identity && !sign ? &identityState : nullptr};
  if ((sign && crypto_sign_init(sign) != 0) ||
      (digests.identity && crypto_hash_sha512_init(&identityState) != 0)) {
    *why = "the hash cannot be started";
    return false;
  }
  EntryBytes none = {0, nullptr, 0};
  ArchiveSink sink = {HashPiece, &digests};
  if (!EmitArchiveWithEntries(fd, area, &none, &sink, keep, why)) return false;
  if (identity) {
    // The size of the unsigned form: the file less its signature entries.
    identity->size = area->fileSize - SignatureEntriesSize(area);
    // The Ed25519ph state holds the SHA-512 of what it was fed.
    if (sign) identityState = sign->hs;
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&identityState, hash);
    static_assert(kArchiveDigestSize <= crypto_hash_sha512_BYTES, "identity fits the hash");
    memcpy(identity->digest, hash, kArchiveDigestSize);
  }
  return true;
}

// Starts the Ed25519ph state and feeds it the unsigned form of the archive.
static bool DigestUnsignedArchive(int fd, const SignatureArea *area, crypto_sign_state *state,
                                  const char **why) {
  return DigestUnsignedForm(fd, area, state, nullptr, nullptr, why);
}

bool DigestArchiveIdentity(int fd, const SignatureArea *area, ArchiveIdentity *identity,
                           const char **why) {
  if (!StartSigningLibrary()) {
    *why = "the crypto library cannot start";
    return false;
  }
  return DigestUnsignedForm(fd, area, nullptr, identity, nullptr, why);
}

static SignatureState CheckEntry(const SignatureEntry *entry, const crypto_sign_state *digest,
                                 const PublicKey *keys, int keyCount) {
  if (entry->algorithm != kSignatureAlgorithmEd25519ph) return SIGNATURE_UNKNOWN_ALGORITHM;
  for (int k = 0; k < keyCount; k++) {
    if (memcmp(entry->bytes, keys[k].bytes, kPublicKeySize) != 0) continue;
    // The final step consumes the state: each check gets its own copy.
    crypto_sign_state state = *digest;
    int rv = crypto_sign_final_verify(&state, entry->bytes + kPublicKeySize, keys[k].bytes);
    return rv == 0 ? SIGNATURE_VALID : SIGNATURE_INVALID;
  }
  return SIGNATURE_UNKNOWN_KEY;
}

SignatureVerdict CheckArchiveSignatures(int fd, const PublicKey *keys, int keyCount,
                                        SignatureCheck *check, const char **why,
                                        VerifiedIndex *keep) {
  *why = "";
  check->identified = false;
  SignatureArea *area = &check->area;
  if (!StartSigningLibrary()) {
    *why = "the crypto library cannot start";
    return VERDICT_READ_FAILED;
  }
  if (!ReadSignatureArea(fd, area, why)) return VERDICT_DAMAGED;
  if (area->count == 0) return VERDICT_NOT_SIGNED;
  crypto_sign_state digest;
  // The same pass names the archive for a run's journal.
  check->identified = false;
  if (!DigestUnsignedForm(fd, area, &digest, &check->identity, keep, why))
    return *why == kReadFailure ? VERDICT_READ_FAILED : VERDICT_DAMAGED;
  check->identified = true;
  bool anyInvalid = false, anyUnknownAlgorithm = false, anyValid = false;
  for (uint32_t n = 0; n < area->count; n++) {
    check->states[n] = CheckEntry(&area->entries[n], &digest, keys, keyCount);
    anyValid |= check->states[n] == SIGNATURE_VALID;
    anyInvalid |= check->states[n] == SIGNATURE_INVALID;
    anyUnknownAlgorithm |= check->states[n] == SIGNATURE_UNKNOWN_ALGORITHM;
  }
  sodium_memzero(&digest, sizeof(digest));
  if (anyValid) return VERDICT_SIGNED;
  // What was kept is of an archive that is not used.
  if (keep) FreeVerifiedIndex(keep);
  if (anyInvalid) return VERDICT_BAD_SIGNATURE;
  if (anyUnknownAlgorithm) return VERDICT_UNKNOWN_ALGORITHM;
  return VERDICT_NOT_SIGNED;
}

int SignatureVerdictResult(SignatureVerdict verdict) {
  switch (verdict) {
    case VERDICT_SIGNED:
      return RESULT_OK;
    case VERDICT_DAMAGED:
      return RESULT_BAD_SIGNATURE_AREA;
    case VERDICT_READ_FAILED:
      return RESULT_READ_FAILED;
    case VERDICT_BAD_SIGNATURE:
      return RESULT_BAD_SIGNATURE;
    case VERDICT_UNKNOWN_ALGORITHM:
      return RESULT_UNKNOWN_SIGNATURE_ALGORITHM;
    case VERDICT_NOT_SIGNED:
      break;
  }
  return RESULT_NOT_SIGNED;
}

static bool WritePiece(void *user, const unsigned char *bytes, size_t length) {
  return write_exactly(*(int *)user, bytes, length);
}

// Appends the file form of each area entry, then one new Ed25519ph entry
// per key, to out (which holds kMaxSignatures full entries). The size
// written, or 0 when a key has signed the archive already.
static uint32_t BuildEntries(const SignatureArea *area, const crypto_sign_state *digest,
                             const SecretKey *keys, int keyCount, unsigned char *out,
                             const char **why) {
  uint32_t size = 0;
  for (uint32_t n = 0; n < area->count; n++) {
    const SignatureEntry *entry = &area->entries[n];
    WriteBigEndian32(out + size, entry->algorithm);
    WriteBigEndian32(out + size + 4, entry->length);
    memcpy(out + size + kSignatureEntryHeadSize, entry->bytes, entry->length);
    size += kSignatureEntryHeadSize + entry->length;
  }
  uint32_t firstNew = size;
  for (int k = 0; k < keyCount; k++) {
    unsigned char *entry = out + size;
    WriteBigEndian32(entry, kSignatureAlgorithmEd25519ph);
    WriteBigEndian32(entry + 4, kEd25519phEntryLength);
    unsigned char *publicKey = entry + kSignatureEntryHeadSize;
    crypto_sign_ed25519_sk_to_pk(publicKey, keys[k].bytes);
    crypto_sign_state state = *digest;
    if (crypto_sign_final_create(&state, publicKey + kPublicKeySize, nullptr, keys[k].bytes) != 0) {
      *why = "the signature cannot be made";
      return 0;
    }
    // Ed25519 signatures are deterministic: the same key gives the same
    // entry, which an earlier one would repeat.
    for (uint32_t at = 0; at < size;) {
      uint32_t length = ReadBigEndian32(out + at + 4);
      if (length == kEd25519phEntryLength &&
          memcmp(out + at, entry, kSignatureEntryHeadSize + length) == 0) {
        *why = at < firstNew ? "the archive is signed with this key already"
                             : "the same key is given twice";
        return 0;
      }
      at += kSignatureEntryHeadSize + length;
    }
    size += kSignatureEntryHeadSize + kEd25519phEntryLength;
  }
  return size;
}

// The signals that end a process by default and that someone signing an
// archive may send it (a hang-up, ^C, kill): while the temporary file of
// a signing exists, they remove it before the process ends.
static const int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
static const int kEndingSignalCount = (int)(sizeof(kEndingSignals) / sizeof(kEndingSignals[0]));

// The temporary file the handler removes; set while the ending signals
// are blocked, and only while the file exists.
static char pendingTemporary[4096];

static void RemoveTemporaryAndEnd(int number) {
  (void)unlink(pendingTemporary);
  // The handler was installed with SA_RESETHAND: the signal raised again
  // takes its default action, ending the process, once this returns.
  (void)raise(number);
}

// What each ending signal did before a signing took it over.
struct EndingActions {
  struct sigaction previous[kEndingSignalCount];
  bool installed[kEndingSignalCount];
};

// Makes each ending signal that would end the process remove the
// temporary file first. A signal the process ignores or handles itself is
// left alone. Called with the ending signals blocked.
static void GuardTemporary(const char *temporary, EndingActions *actions) {
  snprintf(pendingTemporary, sizeof(pendingTemporary), "%s", temporary);
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = RemoveTemporaryAndEnd;
  action.sa_flags = SA_RESETHAND;
  sigfillset(&action.sa_mask);
  for (int i = 0; i < kEndingSignalCount; i++) {
    actions->installed[i] = false;
    if (sigaction(kEndingSignals[i], nullptr, &actions->previous[i]) != 0) continue;
    if (actions->previous[i].sa_handler != SIG_DFL ||
        (actions->previous[i].sa_flags & SA_SIGINFO) != 0)
      continue;
    actions->installed[i] = sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

// Gives the ending signals their actions back once the temporary file is
// gone. Called with the ending signals blocked.
static void ReleaseTemporary(const EndingActions *actions) {
  for (int i = 0; i < kEndingSignalCount; i++)
    if (actions->installed[i]) (void)sigaction(kEndingSignals[i], &actions->previous[i], nullptr);
  pendingTemporary[0] = '\0';
}

// Writes the archive with the new entries to a temporary file in the same
// folder, made durable, and renames it over the archive. The temporary
// file never outlives a failure, nor the ending signals that arrive while
// it exists (only a kill that cannot be caught, or a crash, leaves it).
static bool ReplaceArchive(const char *path, int fd, const SignatureArea *area,
                           const EntryBytes *entries, const char **why) {
  char temporary[sizeof(pendingTemporary)];
  int length = snprintf(temporary, sizeof(temporary), "%s.signing-XXXXXX", path);
  if (length < 0 || (size_t)length >= sizeof(temporary)) {
    *why = "the archive's path is too long";
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = "the signed archive cannot be created";
    return false;
  }
  sigset_t ending, previousMask;
  sigemptyset(&ending);
  for (int number : kEndingSignals) sigaddset(&ending, number);
  EndingActions actions;
  pthread_sigmask(SIG_BLOCK, &ending, &previousMask);
  int out = mkstemp(temporary);
  if (out >= 0) GuardTemporary(temporary, &actions);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (out < 0) {
    *why = "the signed archive cannot be created";
    return false;
  }
  ArchiveSink sink = {WritePiece, &out};
  bool ok = EmitArchiveWithEntries(fd, area, entries, &sink, nullptr, why);
  if (ok && (fchmod(out, st.st_mode & 07777) != 0 || fsync(out) != 0)) {
    *why = "the signed archive cannot be written";
    ok = false;
  }
  if (close(out) != 0 && ok) {
    *why = "the signed archive cannot be written";
    ok = false;
  }
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  bool renamed = ok && rename(temporary, path) == 0;
  if (ok && !renamed) *why = "the signed archive cannot replace the archive";
  if (!renamed) (void)unlink(temporary);
  ReleaseTemporary(&actions);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (!renamed) return false;
  if (fsync_parent_directory(path) != 0) {
    // The signed archive stands in place, but its name may not be on the
    // disk yet.
    *why = "the folder of the signed archive cannot be synced";
    return false;
  }
  return true;
}

// Checks that the signed archive's offsets still fit the reader's signed
// 32-bit positions.
static bool FitsWithEntries(const SignatureArea *area, uint32_t entriesSize, const char **why) {
  uint64_t indexOffset = (uint64_t)area->indexOffset - SignatureEntriesSize(area) + entriesSize;
  if (indexOffset > INT32_MAX) {
    *why = "the signed archive would be too large";
    return false;
  }
  return true;
}

bool SignArchive(const char *path, const SecretKey *keys, int keyCount, const char **why) {
  *why = "";
  if (keyCount < 1) {
    *why = "no signing key is given";
    return false;
  }
  if (!StartSigningLibrary()) {
    *why = "the crypto library cannot start";
    return false;
  }
  // The signed archive replaces the file at the path: a link there would
  // be replaced by a file, and what it points to stay unsigned.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? kArchiveNameIsALink : "the archive cannot be opened";
    return false;
  }
  // Heap memory: the area and the entries hold eight signatures each.
  SignatureArea *area = (SignatureArea *)malloc(sizeof(SignatureArea));
  unsigned char *entries =
      (unsigned char *)malloc(kMaxSignatures * (kSignatureEntryHeadSize + kMaxSignatureLength));
  crypto_sign_state digest;
  bool ok = area && entries;
  if (!ok) *why = "no memory for the signatures";
  if (ok) ok = ReadSignatureArea(fd, area, why);
  if (ok && !area->hasArea) {
    *why = "an archive of the older layout has no room for signatures";
    ok = false;
  }
  if (ok && area->count + (uint32_t)keyCount > (uint32_t)kMaxSignatures) {
    *why = "an archive holds at most 8 signatures";
    ok = false;
  }
  if (ok) ok = DigestUnsignedArchive(fd, area, &digest, why);
  uint32_t size = ok ? BuildEntries(area, &digest, keys, keyCount, entries, why) : 0;
  ok = ok && size > 0 && FitsWithEntries(area, size, why);
  if (ok) {
    EntryBytes newEntries = {area->count + (uint32_t)keyCount, entries, size};
    ok = ReplaceArchive(path, fd, area, &newEntries, why);
  }
  sodium_memzero(&digest, sizeof(digest));
  free(entries);
  free(area);
  close(fd);
  return ok;
}
