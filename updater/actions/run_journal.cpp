#include "actions/run_journal.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/crc32.h"
#include "base/read_whole_file.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/backup.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"
#include "fileops/path_beneath.h"

static const char kJournalMagic[] = "update journal 2";
// The first layout, which named the archive by its size and CRC-32. Such a
// journal is still settled, but never taken for this run's archive.
static const char kJournalMagicCrc[] = "update journal 1";
// Room for the archive field and the end field.
constexpr size_t kNumberFieldSize = 96;
static_assert(kNumberFieldSize >= kArchiveFieldSize, "the archive field fits a number field");
// A journal larger than this is not one of ours.
constexpr off_t kMaxJournalSize = 256L * 1024 * 1024;

RunJournal::~RunJournal() {
  for (int32_t i = 0; i < count; ++i) free(entries[i].path);
  free(entries);
}

void JournalNote(RunJournal *journal, char kind, const char *path) {
  if (journal->count == journal->capacity) {
    int32_t capacity = journal->capacity ? journal->capacity * 2 : 64;
    void *grown = realloc(journal->entries, static_cast<size_t>(capacity) * sizeof(JournalEntry));
    if (!grown) {
      journal->incomplete = true;
      return;
    }
    journal->entries = static_cast<JournalEntry *>(grown);
    journal->capacity = capacity;
  }
  char *copy = strdup(path);
  if (!copy) {
    journal->incomplete = true;
    return;
  }
  journal->entries[journal->count++] = {kind, copy};
}

// True when the journal already holds an entry of the kind for the path.
// Newest first: the files of one folder come one after another.
static bool IsNoted(const RunJournal *journal, char kind, const char *path) {
  for (int32_t i = journal->count - 1; i >= 0; --i)
    if (journal->entries[i].kind == kind && strcmp(journal->entries[i].path, path) == 0)
      return true;
  return false;
}

// The path's link-free form in resolved; false (the journal marked
// incomplete) when it cannot be made.
static bool Resolve(RunJournal *journal, const char *path, char *resolved) {
  if (resolve_path_beneath_memo(path, journal->folderMemo, resolved) == RESULT_OK) return true;
  journal->incomplete = true;
  journal->noteError = errno;
  RunLog::Instance().Write("JournalNote: failed to resolve the path: %s, err: %d", path, errno);
  return false;
}

void JournalNoteChange(RunJournal *journal, char kind, const char *path) {
  char resolved[kPathBufferSize];
  if (Resolve(journal, path, resolved)) JournalNote(journal, kind, resolved);
}

void JournalNoteNewFile(RunJournal *journal, const char *given) {
  char path[kPathBufferSize];
  if (!Resolve(journal, given, path)) return;
  // Whatever the status query says, something that may stand there is
  // backed up, never overwritten: the same test as the add's own.
  if (path_existence(path, false) != 0) {
    JournalNote(journal, kJournalBackup, path);
    return;
  }
  char dir[kPathBufferSize];
  snprintf(dir, sizeof(dir), "%s", path);
  for (char *slash = strchr(dir, '/'); slash; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    if (dir[0] != '\0' && path_existence(dir, false) == 0 && !IsNoted(journal, kJournalNewDir, dir))
      JournalNote(journal, kJournalNewDir, dir);
    *slash = '/';
  }
  JournalNote(journal, kJournalNewFile, path);
}

// Appends the text and its NUL at *end.
static void PutField(char **end, const char *text) {
  size_t length = strlen(text) + 1;
  memcpy(*end, text, length);
  *end += length;
}

// The journal's bytes in a new buffer (freed by the caller); none without
// memory.
static char *SerializeJournal(const RunJournal *journal, size_t *length) {
  size_t size = sizeof(kJournalMagic) + strlen(journal->applyToDir) + 1 + 2 * kNumberFieldSize;
  for (int32_t i = 0; i < journal->count; ++i) size += strlen(journal->entries[i].path) + 2;
  char *bytes = static_cast<char *>(malloc(size));
  if (!bytes) return nullptr;

  char *end = bytes;
  char field[kNumberFieldSize];
  PutField(&end, kJournalMagic);
  PutField(&end, journal->applyToDir);
  FormatArchiveField(&journal->archive, field);
  PutField(&end, field);
  for (int32_t i = 0; i < journal->count; ++i) {
    *end++ = journal->entries[i].kind;
    PutField(&end, journal->entries[i].path);
  }
  uint32_t crc = ComputeCrc32(reinterpret_cast<unsigned char *>(bytes), end - bytes);
  snprintf(field, sizeof(field), "end %" PRId32 " %08" PRIx32, journal->count, crc);
  PutField(&end, field);
  *length = static_cast<size_t>(end - bytes);
  return bytes;
}

// Logs the step of the journal's write that failed, with the journal's
// name under the apply-to directory.
static int JournalWriteFailed(const char *step, const char *name, int error) {
  RunLog::Instance().Write("WriteJournal: failed to %s the journal: updating/%s, err: %d", step,
                           name, error);
  return RESULT_WRITE_FAILED;
}

int WriteJournal(int workingDir, const RunJournal *journal) {
  if (journal->incomplete)
    return JournalWriteFailed("write", kJournalNewName,
                              journal->noteError ? journal->noteError : ENOMEM);
  size_t length;
  char *bytes = SerializeJournal(journal, &length);
  if (!bytes) return JournalWriteFailed("write", kJournalNewName, ENOMEM);

  const char *step;
  const char *failed;
  int error =
      replace_file_at(workingDir, kJournalNewName, kJournalName, bytes, length, &step, &failed);
  free(bytes);
  if (error != 0) return JournalWriteFailed(step, failed, error);
  return RESULT_OK;
}

int CommitJournal(int workingDir) {
  if (renameat(workingDir, kJournalName, workingDir, kCommittedJournalName) != 0 ||
      fsync(workingDir) != 0) {
    RunLog::Instance().Write("CommitJournal: failed to commit the journal: updating/%s, err: %d",
                             kJournalName, errno);
    return RESULT_WRITE_FAILED;
  }
  return RESULT_OK;
}

// Whether the path is a working file made ahead: "updating/" and a
// number of at most nine digits without leading zeros, then ".new".
static bool IsMadeAheadPath(const char *path) {
  const char *digits = path + strlen("updating/");
  if (strncmp(path, "updating/", strlen("updating/")) != 0) return false;
  size_t count = strspn(digits, "0123456789");
  if (count == 0 || count > 9 || (digits[0] == '0' && count > 1)) return false;
  return strcmp(digits + count, ".new") == 0;
}

bool IsJournalPath(char kind, const char *path) {
  if (kind == kJournalMadeAhead) return IsMadeAheadPath(path);
  size_t length = strlen(path);
  if (length == 0 || length >= kPathBufferSize || path[0] == '/' || path[length - 1] == '/')
    return false;
  // Room for the backup name beside a file, as the manifest reader makes
  // sure of for every file an action backs up.
  char backup[kPathBufferSize];
  if ((kind == kJournalBackup || kind == kJournalNewFile) && !backup_name(path, backup))
    return false;
  return strstr(path, "..") == nullptr;
}

bool ParseJournal(const char *bytes, size_t length, RunJournal *journal) {
  // Every field ends with a NUL, the last one at the very end.
  if (length == 0 || bytes[length - 1] != '\0') return false;
  const char *last = bytes + length - 1;
  while (last > bytes && last[-1] != '\0') --last;
  int32_t count;
  uint32_t crc;
  char tail;
  if (sscanf(last, "end %" SCNd32 " %8" SCNx32 "%c", &count, &crc, &tail) != 2) return false;
  if (ComputeCrc32(reinterpret_cast<const unsigned char *>(bytes), last - bytes) != crc)
    return false;

  const char *field = bytes;
  bool crcLayout = strcmp(field, kJournalMagicCrc) == 0;
  if (!crcLayout && strcmp(field, kJournalMagic) != 0) return false;
  field += strlen(field) + 1;
  if (field >= last || strlen(field) >= kPathBufferSize || field[0] != '/') return false;
  snprintf(journal->applyToDir, sizeof(journal->applyToDir), "%s", field);
  field += strlen(field) + 1;
  if (field >= last) return false;
  if (crcLayout) {
    uint64_t size;
    uint32_t oldCrc;
    if (sscanf(field, "%" SCNu64 " %8" SCNx32 "%c", &size, &oldCrc, &tail) != 2) return false;
    journal->archiveKnown = false;
  } else {
    if (!ParseArchiveField(field, &journal->archive)) return false;
    journal->archiveKnown = true;
  }
  field += strlen(field) + 1;
  for (; field < last; field += strlen(field) + 1) {
    char kind = field[0];
    if (kind != kJournalBackup && kind != kJournalNewFile && kind != kJournalNewDir &&
        kind != kJournalRemoveDir && kind != kJournalMadeAhead)
      return false;
    // Whoever could write the journal could name any file: an entry is
    // only ever a path inside the apply-to directory.
    if (!IsJournalPath(kind, field + 1)) return false;
    JournalNote(journal, kind, field + 1);
  }
  return !journal->incomplete && journal->count == count;
}

int ReadJournal(int workingDir, const char *name, RunJournal *journal) {
  size_t length;
  char *bytes;
  int step = read_whole_file_at(workingDir, name, kMaxJournalSize, &bytes, &length);
  bool parsed = step == READ_WHOLE_OK && ParseJournal(bytes, length, journal);
  free(bytes);
  return parsed ? RESULT_OK : RESULT_BAD_JOURNAL;
}

void NoteJournalDirectories(const RunJournal *journal, DirectorySet *set) {
  note_directory(set, ".");
  for (int32_t i = 0; i < journal->count; ++i) note_parent_directory(set, journal->entries[i].path);
}
