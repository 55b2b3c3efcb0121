// The input is the index of a store of the previous version, after one
// byte of flags: bit 0 seals it (the target adds the end field with the
// right entry count and BLAKE2b-256, which a fuzzer could not find by
// itself). An index that is refused leaves the store empty; one that is
// taken names only paths a manifest could name, and is written again to
// the very bytes it was read from.
#include <sodium.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "actions/previous_version.h"
#include "actions/run_journal.h"
#include "fuzz_support.h"

namespace {

// The bytes with an end field of the right count and digest added.
std::string Sealed(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (bytes.empty() || bytes.back() != '\0') bytes += '\0';
  // The fields after the magic, the apply-to directory and the archive are
  // entries, but for the target that follows each link.
  int32_t entries = 0;
  int32_t field = 0;
  bool target = false;
  for (size_t at = 0; at < bytes.size(); at += strlen(bytes.c_str() + at) + 1, ++field) {
    if (field < 3) continue;
    if (target) {
      target = false;
      continue;
    }
    ++entries;
    target = bytes[at] == kPreviousLink;
  }
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof(digest), reinterpret_cast<const unsigned char *>(bytes.data()),
                     bytes.size(), nullptr, 0);
  char hex[2 * sizeof(digest) + 1];
  sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
  char end[96];
  snprintf(end, sizeof(end), "end %" PRId32 " %s", entries, hex);
  return bytes + end + '\0';
}

// The journal kind whose path rules the entry's path must follow.
char JournalKind(char kind) {
  if (kind == kPreviousAdded) return kJournalNewFile;
  if (kind == kPreviousMadeDir) return kJournalNewDir;
  if (kind == kPreviousRemovedDir) return kJournalRemoveDir;
  return kJournalBackup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  FUZZ_CHECK(sodium_init() >= 0, "sodium_init");
  const bool seal = data[0] & 1;
  std::string bytes = seal ? Sealed(data + 1, size - 1)
                           : std::string(reinterpret_cast<const char *>(data + 1), size - 1);

  PreviousVersion store;
  if (!ParsePreviousVersion(bytes.data(), bytes.size(), &store)) {
    FUZZ_CHECK(store.count == 0 && store.entries == nullptr && store.applyToDir[0] == '\0' &&
                   store.archive.size == 0,
               "a refused index left %" PRId32 " entries", store.count);
    return 0;
  }
  FUZZ_CHECK(store.applyToDir[0] == '/', "apply-to directory \"%s\"", store.applyToDir);
  int32_t files = 0;
  for (int32_t i = 0; i < store.count; ++i) {
    const PreviousEntry &entry = store.entries[i];
    FUZZ_CHECK(strchr("FLNCD", entry.kind) != nullptr, "kind %d", entry.kind);
    FUZZ_CHECK(IsJournalPath(JournalKind(entry.kind), entry.path) && !strstr(entry.path, ".."),
               "entry \"%s\"", entry.path);
    FUZZ_CHECK((entry.kind == kPreviousLink) == (entry.target != nullptr), "target of \"%s\"",
               entry.path);
    FUZZ_CHECK(!entry.target || (entry.target[0] != '\0' && strlen(entry.target) < 1024),
               "target of \"%s\"", entry.path);
    if (entry.kind == kPreviousFile) FUZZ_CHECK(entry.file == files++, "file %" PRId32, entry.file);
  }

  unsigned char digest[kPreviousDigestSize];
  memcpy(digest, store.indexDigest, sizeof(digest));
  size_t length = 0;
  char *again = SerializePreviousVersion(&store, &length);
  FUZZ_CHECK(again != nullptr, "serialize");
  FUZZ_CHECK(length == bytes.size() && memcmp(again, bytes.data(), length) == 0,
             "written again as %zu bytes, not the %zu read", length, bytes.size());
  FUZZ_CHECK(memcmp(digest, store.indexDigest, sizeof(digest)) == 0, "another index digest");
  free(again);
  return 0;
}
