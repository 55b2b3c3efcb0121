// The signature area of an archive of the newer layout: the signature
// count at offset 16 and the entries after it, each an algorithm id, a
// length and that many bytes. Reading it checks every bound before a byte
// is used, so that a damaged or hostile archive is refused, never read out
// of bounds.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Position of the archive size field, the signature count and the first
// signature entry.
constexpr off_t kArchiveSizePosition = 8;
constexpr off_t kSignatureCountPosition = 16;
constexpr off_t kSignatureEntriesPosition = 20;
// The first item's data offset of an archive of the older layout, which
// has no signature area.
constexpr uint32_t kOlderLayoutDataOffset = 8;
constexpr int kMaxSignatures = 8;
// Longest signature this library reads, of any algorithm.
constexpr uint32_t kMaxSignatureLength = 1024;
// Bytes of a signature entry before the signature: algorithm id, length.
constexpr uint32_t kSignatureEntryHeadSize = 8;

// The one signature algorithm of these archives: Ed25519 over the SHA-512
// of the unsigned archive (Ed25519ph). Its id reads "ED25" in a dump.
constexpr uint32_t kSignatureAlgorithmEd25519ph = 0x45443235;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
// An Ed25519ph signature entry holds the signer's public key, then the
// signature: the key says which trusted key to try.
constexpr uint32_t kEd25519phEntryLength = kPublicKeySize + kEd25519SignatureSize;

struct SignatureEntry {
  uint32_t algorithm;
  uint32_t length;
  unsigned char bytes[kMaxSignatureLength];
};

struct SignatureArea {
  uint64_t fileSize;
  uint32_t indexOffset;
  // The first item's data offset, from the first index entry.
  uint32_t firstItemOffset;
  // False for the older layout, which has no signatures.
  bool hasArea;
  uint32_t count;
  // File position right after the last entry (20 with no signatures).
  uint32_t entriesEnd;
  SignatureEntry entries[kMaxSignatures];
};

// Reads the layout and signature entries of the archive open at fd. True
// when they are whole and within bounds; false with *why set to a text
// that says what is wrong (a read failure included).
bool ReadSignatureArea(int fd, SignatureArea *area, const char **why);

// The bytes the signature entries take, which the unsigned archive lacks.
inline uint32_t SignatureEntriesSize(const SignatureArea *area) {
  return area->entriesEnd - (uint32_t)kSignatureEntriesPosition;
}
