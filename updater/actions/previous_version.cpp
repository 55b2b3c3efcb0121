#include "actions/previous_version.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/run_journal.h"
#include "base/hex_digits.h"
#include "base/read_whole_file.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/durability.h"

static_assert(kPreviousDigestSize == kArchiveDigestSize, "one digest size for files and archives");

static const char kPreviousMagic[] = "previous version 1";
static const char kPreviousIndexNewName[] = "index.new";
static const char kEndWord[] = "end ";
// Room for what comes before an entry's path, at its longest
// ("F<file> <mode> <size> <digest> "), and for the end field.
constexpr size_t kEntryHeadSize = 128;
constexpr size_t kEndFieldSize = 96;
// An index larger than this is not one of ours.
constexpr off_t kMaxPreviousIndexSize = 256L * 1024 * 1024;

// Frees the entries and forgets everything, leaving the store empty.
static void ClearPreviousVersion(PreviousVersion *store) {
  for (int32_t i = 0; i < store->count; ++i) {
    free(store->entries[i].path);
    free(store->entries[i].target);
  }
  free(store->entries);
  store->entries = nullptr;
  store->count = 0;
  store->capacity = 0;
  store->applyToDir[0] = '\0';
  store->archive = {0, {0}};
  memset(store->indexDigest, 0, sizeof(store->indexDigest));
}

PreviousVersion::~PreviousVersion() { ClearPreviousVersion(this); }

bool AddPreviousEntry(PreviousVersion *store, const PreviousEntry &entry) {
  if (store->count == store->capacity) {
    int32_t capacity = store->capacity ? store->capacity * 2 : 64;
    // On 32-bit ARM the array's size in bytes outgrows size_t first.
    if (store->capacity > INT32_MAX / 2 ||
        static_cast<size_t>(capacity) > SIZE_MAX / sizeof(PreviousEntry))
      return false;
    void *grown = realloc(store->entries, static_cast<size_t>(capacity) * sizeof(PreviousEntry));
    if (!grown) return false;
    store->entries = static_cast<PreviousEntry *>(grown);
    store->capacity = capacity;
  }
  PreviousEntry copy = entry;
  copy.path = strdup(entry.path);
  copy.target = entry.kind == kPreviousLink ? strdup(entry.target) : nullptr;
  if (!copy.path || (entry.kind == kPreviousLink && !copy.target)) {
    free(copy.path);
    free(copy.target);
    return false;
  }
  store->entries[store->count++] = copy;
  return true;
}

// What comes before the entry's path in its field, into head
// (kEntryHeadSize bytes).
static void FormatEntryHead(const PreviousEntry &entry, char *head) {
  switch (entry.kind) {
    case kPreviousFile: {
      int at = snprintf(head, kEntryHeadSize, "%c%" PRId32 " %" PRIo32 " %" PRIu64 " ", entry.kind,
                        entry.file, entry.mode, entry.size);
      FormatHexDigits(entry.digest, kPreviousDigestSize, head + at);
      snprintf(head + at + 2 * kPreviousDigestSize, 2, " ");
      break;
    }
    case kPreviousRemovedDir:
      snprintf(head, kEntryHeadSize, "%c%" PRIo32 " ", entry.kind, entry.mode);
      break;
    default:
      snprintf(head, kEntryHeadSize, "%c", entry.kind);
  }
}

// "end <count> <digest>" into field (kEndFieldSize bytes).
static void FormatEndField(int32_t count, const unsigned char *digest, char *field) {
  int at = snprintf(field, kEndFieldSize, "%s%" PRId32 " ", kEndWord, count);
  FormatHexDigits(digest, kPreviousDigestSize, field + at);
}

// Appends the head, the text and a NUL at *end.
static void PutField(char **end, const char *head, const char *text) {
  size_t headLength = strlen(head);
  size_t length = strlen(text) + 1;
  memcpy(*end, head, headLength);
  memcpy(*end + headLength, text, length);
  *end += headLength + length;
}

char *SerializePreviousVersion(PreviousVersion *store, size_t *length) {
  if (sodium_init() < 0) return nullptr;
  size_t size =
      sizeof(kPreviousMagic) + strlen(store->applyToDir) + 1 + kArchiveFieldSize + kEndFieldSize;
  for (int32_t i = 0; i < store->count; ++i) {
    const PreviousEntry &entry = store->entries[i];
    size += kEntryHeadSize + strlen(entry.path) + 1;
    if (entry.kind == kPreviousLink) size += strlen(entry.target) + 1;
  }
  char *bytes = static_cast<char *>(malloc(size));
  if (!bytes) return nullptr;

  char *end = bytes;
  char field[kEntryHeadSize];
  static_assert(kEntryHeadSize >= kArchiveFieldSize && kEntryHeadSize >= kEndFieldSize,
                "every field's head fits");
  PutField(&end, "", kPreviousMagic);
  PutField(&end, "", store->applyToDir);
  FormatArchiveField(&store->archive, field);
  PutField(&end, "", field);
  for (int32_t i = 0; i < store->count; ++i) {
    const PreviousEntry &entry = store->entries[i];
    FormatEntryHead(entry, field);
    PutField(&end, field, entry.path);
    if (entry.kind == kPreviousLink) PutField(&end, "", entry.target);
  }
  crypto_generichash(store->indexDigest, kPreviousDigestSize,
                     reinterpret_cast<unsigned char *>(bytes), end - bytes, nullptr, 0);
  FormatEndField(store->count, store->indexDigest, field);
  PutField(&end, "", field);
  *length = static_cast<size_t>(end - bytes);
  return bytes;
}

// Reads the number in the base at *cursor, which must be followed by one
// space, and moves *cursor past the space. Only the form that printf
// writes is taken: digits, without a sign or a leading zero (but for 0
// itself), of a value up to max.
static bool ReadNumber(const char **cursor, unsigned base, uint64_t max, uint64_t *value) {
  const char *at = *cursor;
  if (at[0] == '0' && at[1] != ' ') return false;
  uint64_t number = 0;
  do {
    if (*at < '0' || static_cast<unsigned>(*at - '0') >= base) return false;
    unsigned digit = static_cast<unsigned>(*at - '0');
    if (number > (max - digit) / base) return false;
    number = number * base + digit;
  } while (*++at != ' ');
  *cursor = at + 1;
  *value = number;
  return true;
}

// Reads a mode word in octal, which must hold nothing but a file type and
// permission bits, and the type given.
static bool ReadMode(const char **cursor, uint32_t type, uint32_t *mode) {
  uint64_t value;
  if (!ReadNumber(cursor, 8, UINT32_MAX, &value)) return false;
  *mode = static_cast<uint32_t>(value);
  return (*mode & ~static_cast<uint32_t>(S_IFMT | 07777)) == 0 &&
         (*mode & static_cast<uint32_t>(S_IFMT)) == type;
}

// Reads an entry's field up to its path (*path then points at it) into
// entry; files is the number the entry must have if it is a file.
static bool ReadEntryHead(const char *field, int32_t files, PreviousEntry *entry,
                          const char **path) {
  *entry = PreviousEntry();
  entry->kind = field[0];
  const char *at = field + 1;
  uint64_t value;
  switch (entry->kind) {
    case kPreviousFile:
      if (!ReadNumber(&at, 10, INT32_MAX, &value) || value != static_cast<uint64_t>(files))
        return false;
      entry->file = files;
      if (!ReadMode(&at, S_IFREG, &entry->mode) || !ReadNumber(&at, 10, UINT64_MAX, &entry->size))
        return false;
      if (!ParseHexDigits(at, kPreviousDigestSize, entry->digest)) return false;
      at += 2 * kPreviousDigestSize;
      if (*at++ != ' ') return false;
      break;
    case kPreviousRemovedDir:
      if (!ReadMode(&at, S_IFDIR, &entry->mode)) return false;
      break;
    case kPreviousLink:
    case kPreviousAdded:
    case kPreviousMadeDir:
      break;
    default:
      return false;
  }
  *path = at;
  return true;
}

// The journal kind of the change that the entry's path saw in the update
// that made the store, whose path rules the entry's path follows: what
// stood at a file's or link's path was backed up, an added file was new,
// and both have room for a backup name.
static char JournalKindOf(char kind) {
  switch (kind) {
    case kPreviousAdded:
      return kJournalNewFile;
    case kPreviousMadeDir:
      return kJournalNewDir;
    case kPreviousRemovedDir:
      return kJournalRemoveDir;
    default:
      return kJournalBackup;
  }
}

// Reads the end field: its entry count and digest.
static bool ReadEndField(const char *field, int32_t *count, unsigned char *digest) {
  if (strncmp(field, kEndWord, sizeof(kEndWord) - 1) != 0) return false;
  const char *at = field + sizeof(kEndWord) - 1;
  uint64_t value;
  if (!ReadNumber(&at, 10, INT32_MAX, &value)) return false;
  *count = static_cast<int32_t>(value);
  return ParseHexDigits(at, kPreviousDigestSize, digest) && at[2 * kPreviousDigestSize] == '\0';
}

// The field after this one.
static const char *NextField(const char *field) { return field + strlen(field) + 1; }

// ParsePreviousVersion without the clearing of a refused store.
static bool ParseIndex(const char *bytes, size_t length, PreviousVersion *store) {
  // Every field ends with a NUL, the end field's at the very end.
  if (length == 0 || bytes[length - 1] != '\0' || sodium_init() < 0) return false;
  const char *last = bytes + length - 1;
  while (last > bytes && last[-1] != '\0') --last;
  int32_t count;
  if (!ReadEndField(last, &count, store->indexDigest)) return false;
  unsigned char digest[kPreviousDigestSize];
  crypto_generichash(digest, sizeof(digest), reinterpret_cast<const unsigned char *>(bytes),
                     last - bytes, nullptr, 0);
  if (memcmp(digest, store->indexDigest, sizeof(digest)) != 0) return false;

  const char *field = bytes;
  if (strcmp(field, kPreviousMagic) != 0) return false;
  field = NextField(field);
  if (field >= last || field[0] != '/' || strlen(field) >= sizeof(store->applyToDir)) return false;
  snprintf(store->applyToDir, sizeof(store->applyToDir), "%s", field);
  field = NextField(field);
  if (field >= last || !ParseArchiveField(field, &store->archive)) return false;

  int32_t files = 0;
  for (field = NextField(field); field < last; field = NextField(field)) {
    PreviousEntry entry;
    const char *path;
    if (store->count == count || !ReadEntryHead(field, files, &entry, &path)) return false;
    // Whoever could write the index could name any file: an entry is only
    // ever a path inside the apply-to directory.
    if (!IsJournalPath(JournalKindOf(entry.kind), path)) return false;
    entry.path = const_cast<char *>(path);
    if (entry.kind == kPreviousLink) {
      field = NextField(field);
      if (field >= last || field[0] == '\0' || strlen(field) >= kPathBufferSize) return false;
      entry.target = const_cast<char *>(field);
    }
    if (entry.kind == kPreviousFile) ++files;
    if (!AddPreviousEntry(store, entry)) return false;
  }
  return store->count == count;
}

bool ParsePreviousVersion(const char *bytes, size_t length, PreviousVersion *store) {
  if (ParseIndex(bytes, length, store)) return true;
  ClearPreviousVersion(store);
  return false;
}

int WritePreviousIndex(int storeDir, PreviousVersion *store) {
  const char *step = "write";
  const char *failed = kPreviousIndexNewName;
  int error = ENOMEM;
  size_t length;
  char *bytes = SerializePreviousVersion(store, &length);
  if (bytes) {
    error = replace_file_at(storeDir, kPreviousIndexNewName, kPreviousIndexName, bytes, length,
                            &step, &failed);
    free(bytes);
  }
  if (error == 0) return RESULT_OK;
  RunLog::Instance().Write(
      "WritePreviousIndex: failed to %s the store's index: updating/%s/%s, err: %d", step,
      kPreviousNewStoreName, failed, error);
  return RESULT_WRITE_FAILED;
}

int ReadPreviousIndex(int storeDir, PreviousVersion *store) {
  char *bytes;
  size_t length;
  int step =
      read_whole_file_at(storeDir, kPreviousIndexName, kMaxPreviousIndexSize, &bytes, &length);
  if (step != READ_WHOLE_OK && step != READ_WHOLE_NOT_FILE) {
    RunLog::Instance().Write(
        "ReadPreviousIndex: failed to read the store's index: updating/%s/%s, err: %d",
        kPreviousStoreName, kPreviousIndexName, errno);
    return RESULT_READ_FAILED;
  }
  bool parsed = step == READ_WHOLE_OK && ParsePreviousVersion(bytes, length, store);
  free(bytes);
  if (parsed) return RESULT_OK;
  RunLog::Instance().Write("ReadPreviousIndex: the store's index is not whole: updating/%s/%s",
                           kPreviousStoreName, kPreviousIndexName);
  return RESULT_BAD_PREVIOUS_VERSION;
}

// Logs that the store file of the entry cannot be trusted: a failed call
// (error not 0) or a file that is not the one kept.
static int StoredFileRefused(const PreviousEntry &entry, const char *step, int error) {
  if (error != 0)
    RunLog::Instance().Write(
        "CheckPreviousFile: failed to %s the stored file: %s, file: %s/%" PRId32 ", err: %d", step,
        entry.path, kPreviousStoreName, entry.file, error);
  else
    RunLog::Instance().Write(
        "CheckPreviousFile: the stored file is not the one kept: %s, file: %s/%" PRId32, entry.path,
        kPreviousStoreName, entry.file);
  return RESULT_BAD_PREVIOUS_VERSION;
}

int CheckPreviousFile(int storeDir, const PreviousEntry &entry) {
  if (entry.kind != kPreviousFile) return StoredFileRefused(entry, "", 0);
  char name[16];
  snprintf(name, sizeof(name), "%" PRId32, entry.file);
  // Without blocking: a FIFO planted at the name would otherwise hold the
  // run until someone writes to it. It is refused below, as anything but
  // a regular file is.
  int fd = openat(storeDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return StoredFileRefused(entry, "open", errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return StoredFileRefused(entry, "examine", error);
  }
  bool same = S_ISREG(st.st_mode) && static_cast<uint32_t>(st.st_mode) == entry.mode &&
              static_cast<uint64_t>(st.st_size) == entry.size;
  if (same) {
    uint64_t size;
    unsigned char digest[kPreviousDigestSize];
    if (!DigestPreviousFile(fd, &size, digest)) {
      int error = errno;
      close(fd);
      return StoredFileRefused(entry, "read", error);
    }
    same = size == entry.size && memcmp(digest, entry.digest, sizeof(digest)) == 0;
  }
  close(fd);
  return same ? RESULT_OK : StoredFileRefused(entry, "", 0);
}

bool DigestPreviousFile(int fd, uint64_t *size, unsigned char *digest) {
  return DigestWholeFile(fd, size, digest);
}
