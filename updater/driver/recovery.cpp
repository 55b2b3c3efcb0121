#include "driver/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/backup.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"
#include "fileops/working_dir.h"

// Whether the working folder holds a file of that name.
static bool HasFile(int workingDir, const char *name) {
  struct stat st;
  return fstatat(workingDir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes whatever non-directory stands at the path (a link as a link).
static void RemoveNewFile(const char *path) {
  if (unlink(path) == 0) RunLog::Instance().Write("RECOVER REMOVE %s", path);
}

// Undoes one entry of an interrupted run. 0, or RESULT_WRITE_FAILED.
static int UndoEntry(const JournalEntry &entry) {
  char backup[kPathBufferSize];
  switch (entry.kind) {
    case kJournalNewFile:
      // A later action of the run may have backed up an earlier one's new
      // file: that is not the installation's either.
      RemoveNewFile(entry.path);
      if (backup_name(entry.path, backup)) RemoveNewFile(backup);
      return RESULT_OK;
    case kJournalNewDir:
      if (rmdir(entry.path) == 0) RunLog::Instance().Write("RECOVER REMOVEDIR %s/", entry.path);
      return RESULT_OK;
    case kJournalBackup:
      if (!backup_name(entry.path, backup) || path_existence(backup, false) == 0) return RESULT_OK;
      RunLog::Instance().Write("RECOVER RESTORE %s", entry.path);
      return backup_restore(entry.path) == RESULT_OK ? RESULT_OK : RESULT_WRITE_FAILED;
    default:
      return RESULT_OK;
  }
}

// Completes one entry of a committed run, as its finish pass would have.
static void CompleteEntry(const JournalEntry &entry) {
  char backup[kPathBufferSize];
  switch (entry.kind) {
    case kJournalNewFile:
    case kJournalBackup:
      if (!backup_name(entry.path, backup) || path_existence(backup, false) == 0) return;
      RunLog::Instance().Write("RECOVER DELETE %s", backup);
      (void)ensure_remove(backup);
      return;
    case kJournalRemoveDir:
      if (path_existence(entry.path, false) == 0) return;
      RunLog::Instance().Write("RECOVER REMOVEDIR %s/", entry.path);
      if (rmdir(entry.path) != 0)
        RunLog::Instance().Write("non-fatal error removing directory: %s/, rv: %d, err: %d",
                                 entry.path, -1, errno);
      return;
    default:
      return;
  }
}

// True when the run's archive is the one the journal was written for.
static bool IsJournaledArchive(const RunContext *context, const RunJournal *journal) {
  char archivePath[kPathBufferSize];
  if (!path_join(archivePath, sizeof(archivePath), context->updateDir, "update.qar")) return false;
  ArchiveIdentity identity;
  return IdentifyArchive(archivePath, &identity) && identity.size == journal->archive.size &&
         identity.crc == journal->archive.crc;
}

// Settles the journal read from the working folder. 0, or
// RESULT_WRITE_FAILED.
static int Settle(const RunJournal *journal, bool committed) {
  int rv = RESULT_OK;
  if (committed) {
    RunLog::Instance().Write("RECOVER COMPLETE the interrupted update");
    for (int32_t i = 0; i < journal->count; ++i) CompleteEntry(journal->entries[i]);
  } else {
    RunLog::Instance().Write("RECOVER ROLLBACK the interrupted update");
    // Newest change first, so that a folder is emptied before it goes and
    // a path is cleared before its backup comes back.
    for (int32_t i = journal->count - 1; i >= 0 && rv == RESULT_OK; --i)
      rv = UndoEntry(journal->entries[i]);
  }
  if (rv != RESULT_OK) return rv;
  DirectorySet changed;
  NoteJournalDirectories(journal, &changed);
  rv = sync_directories(&changed, false);
  free_directory_set(&changed);
  return rv;
}

int RecoverInterruptedRun(RunContext *context, bool *alreadyApplied) {
  *alreadyApplied = false;
  int rv;
  int workingDir = open_working_dir(context->applyToDir, RESULT_OK, &rv);
  // No working folder, no journal. One that is not a plain folder was not
  // made by a run; the run itself refuses it later.
  if (workingDir < 0) return RESULT_OK;

  RunLog &log = RunLog::Instance();
  if (HasFile(workingDir, kJournalNewName)) {
    log.Write("RECOVER discarding an unfinished journal");
    (void)unlinkat(workingDir, kJournalNewName, 0);
  }
  bool committed = HasFile(workingDir, kCommittedJournalName);
  const char *name = committed ? kCommittedJournalName : kJournalName;
  if (!committed && !HasFile(workingDir, kJournalName)) {
    close(workingDir);
    return RESULT_OK;
  }

  log.Write("RECOVER found the journal of an interrupted update: %s/updating/%s",
            context->applyToDir, name);
  RunJournal journal;
  rv = ReadJournal(workingDir, name, &journal);
  if (rv != RESULT_OK) {
    log.Write("RECOVER: the journal cannot be read: %s", name);
  } else {
    char here[kPathBufferSize];
    if (!getcwd(here, sizeof(here)) || strcmp(here, journal.applyToDir) != 0) {
      log.Write("RECOVER: the journal belongs to another directory: %s", journal.applyToDir);
      rv = RESULT_FOREIGN_JOURNAL;
    }
  }
  if (rv == RESULT_OK) rv = Settle(&journal, committed);
  if (rv == RESULT_OK && committed && IsJournaledArchive(context, &journal)) {
    log.Write("RECOVER the interrupted update of this archive was complete");
    *alreadyApplied = true;
  } else if (rv == RESULT_OK) {
    // Settled: the run starts from a whole installation.
    if (unlinkat(workingDir, name, 0) != 0 || fsync(workingDir) != 0) {
      log.Write("RECOVER: failed to remove the journal: %s, err: %d", name, errno);
      rv = RESULT_WRITE_FAILED;
    }
  }
  if (rv == RESULT_OK) log.Write("RECOVER done");
  close(workingDir);
  return rv;
}
