#include "actions/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/crc32.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"

static const char kJournalMagic[] = "update journal 1";
// Room for the size-and-CRC field and the end field.
constexpr size_t kNumberFieldSize = 48;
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
static bool IsNoted(const RunJournal *journal, char kind, const char *path) {
  for (int32_t i = 0; i < journal->count; ++i)
    if (journal->entries[i].kind == kind && strcmp(journal->entries[i].path, path) == 0)
      return true;
  return false;
}

void JournalNoteNewFile(RunJournal *journal, const char *path) {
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
  snprintf(field, sizeof(field), "%" PRIu64 " %08" PRIx32, journal->archive.size,
           journal->archive.crc);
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

// Writes all the bytes to the descriptor. False with errno set.
static bool WriteAll(int fd, const char *bytes, size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, bytes, length);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

static int JournalWriteFailed(const char *what, int error) {
  RunLog::Instance().Write("WriteJournal: failed to write the journal: %s, err: %d", what, error);
  return RESULT_WRITE_FAILED;
}

int WriteJournal(int workingDir, const RunJournal *journal) {
  if (journal->incomplete) return JournalWriteFailed(kJournalNewName, ENOMEM);
  size_t length;
  char *bytes = SerializeJournal(journal, &length);
  if (!bytes) return JournalWriteFailed(kJournalNewName, ENOMEM);

  (void)unlinkat(workingDir, kJournalNewName, 0);
  int fd = openat(workingDir, kJournalNewName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    int error = errno;
    free(bytes);
    return JournalWriteFailed(kJournalNewName, error);
  }
  bool written = WriteAll(fd, bytes, length) && fsync(fd) == 0;
  int error = errno;
  free(bytes);
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) return JournalWriteFailed(kJournalNewName, error);

  if (renameat(workingDir, kJournalNewName, workingDir, kJournalName) != 0)
    return JournalWriteFailed(kJournalName, errno);
  if (fsync(workingDir) != 0) return JournalWriteFailed(kJournalName, errno);
  return RESULT_OK;
}

int CommitJournal(int workingDir) {
  if (renameat(workingDir, kJournalName, workingDir, kCommittedJournalName) != 0 ||
      fsync(workingDir) != 0) {
    RunLog::Instance().Write("CommitJournal: failed to commit the journal, err: %d", errno);
    return RESULT_WRITE_FAILED;
  }
  return RESULT_OK;
}

// Reads the whole file of that name in the folder into a new buffer.
static char *ReadJournalBytes(int workingDir, const char *name, size_t *length) {
  int fd = openat(workingDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  char *bytes = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      st.st_size <= kMaxJournalSize) {
    size_t size = static_cast<size_t>(st.st_size);
    bytes = static_cast<char *>(malloc(size));
    size_t got = 0;
    while (bytes && got < size) {
      ssize_t done = read(fd, bytes + got, size - got);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        free(bytes);
        bytes = nullptr;
        break;
      }
      got += static_cast<size_t>(done);
    }
    *length = size;
  }
  close(fd);
  return bytes;
}

// Parses the checked bytes into the journal. False when a field is wrong.
static bool ParseJournal(char *bytes, size_t length, RunJournal *journal) {
  // Every field ends with a NUL, the last one at the very end.
  if (bytes[length - 1] != '\0') return false;
  char *end = bytes + length - 1;
  char *last = end;
  while (last > bytes && last[-1] != '\0') --last;
  int32_t count;
  uint32_t crc;
  char tail;
  if (sscanf(last, "end %" SCNd32 " %8" SCNx32 "%c", &count, &crc, &tail) != 2) return false;
  if (ComputeCrc32(reinterpret_cast<unsigned char *>(bytes), last - bytes) != crc) return false;

  char *field = bytes;
  if (strcmp(field, kJournalMagic) != 0) return false;
  field += strlen(field) + 1;
  if (field >= last || strlen(field) >= kPathBufferSize) return false;
  snprintf(journal->applyToDir, sizeof(journal->applyToDir), "%s", field);
  field += strlen(field) + 1;
  if (field >= last || sscanf(field, "%" SCNu64 " %8" SCNx32 "%c", &journal->archive.size,
                              &journal->archive.crc, &tail) != 2)
    return false;
  field += strlen(field) + 1;
  for (; field < last; field += strlen(field) + 1) {
    char kind = field[0];
    if (kind != kJournalBackup && kind != kJournalNewFile && kind != kJournalNewDir &&
        kind != kJournalRemoveDir)
      return false;
    if (field[1] == '\0' || strlen(field + 1) >= kPathBufferSize) return false;
    JournalNote(journal, kind, field + 1);
  }
  return !journal->incomplete && journal->count == count;
}

int ReadJournal(int workingDir, const char *name, RunJournal *journal) {
  size_t length = 0;
  char *bytes = ReadJournalBytes(workingDir, name, &length);
  bool parsed = bytes && ParseJournal(bytes, length, journal);
  free(bytes);
  return parsed ? RESULT_OK : RESULT_BAD_JOURNAL;
}

void NoteJournalDirectories(const RunJournal *journal, DirectorySet *set) {
  note_directory(set, ".");
  for (int32_t i = 0; i < journal->count; ++i) note_parent_directory(set, journal->entries[i].path);
}
