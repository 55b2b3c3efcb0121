#include "driver/run_journal_steps.h"

#include <unistd.h>

#include <cerrno>

#include "actions/action.h"
#include "actions/make_ahead.h"
#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "driver/previous_version_steps.h"
#include "fileops/backup.h"
#include "fileops/durability.h"
#include "fileops/working_dir.h"

int BeginJournal(RunContext *context, ActionList *list) {
  RunJournal *journal = &context->journal;
  if (!getcwd(journal->applyToDir, sizeof(journal->applyToDir))) {
    RunLog::Instance().Write("WriteJournal: failed to write the journal: %s, err: %d",
                             context->applyToDir, errno);
    return RESULT_WRITE_FAILED;
  }
  // The archive's identity was taken when it was opened.
  list->NoteAllChanges(journal);
  // A backup found after a crash must be this run's own.
  for (int32_t i = 0; i < journal->count; ++i) {
    char kind = journal->entries[i].kind;
    if (kind == kJournalBackup || kind == kJournalNewFile)
      backup_remove_stale(journal->entries[i].path);
  }

  int rv;
  // A working directory that cannot be opened is logged there.
  int workingDir = open_working_dir(context->applyToDir, RESULT_WRITE_FAILED, &rv);
  if (workingDir < 0) return rv;
  rv = WriteJournal(workingDir, journal);
  close(workingDir);
  // The working folder itself may be new.
  if (rv == RESULT_OK) rv = sync_directory(".");
  return rv;
}

int CommitRun(const RunContext *context) {
  DirectorySet changed;
  NoteJournalDirectories(&context->journal, &changed);
  int rv = sync_directories(&changed, true);
  free_directory_set(&changed);
  if (rv != RESULT_OK) return rv;

  int workingDir = open_working_dir(context->applyToDir, RESULT_WRITE_FAILED, &rv);
  if (workingDir < 0) return rv;
  rv = CommitJournal(workingDir);
  close(workingDir);
  return rv;
}

int RunJournaledPasses(RunContext *context, ActionList *list) {
  int rv = list->PrepareAll();
  // Nothing has changed yet: the journal goes to the disk first, naming
  // the files to be made ahead too.
  if (rv == RESULT_OK) {
    PlanFilesAhead(list);
    rv = BeginJournal(context, list);
  }
  if (rv != RESULT_OK) return rv;
  rv = MakeFilesAhead(list, context);
  if (rv == RESULT_OK) rv = list->ExecuteAll();
  // The run counts only once all of it is on the disk; until then it is
  // undone like a failed one.
  if (rv == RESULT_OK) rv = CommitRun(context);
  // The backups kept go into the store before the finish pass would
  // delete them.
  if (rv == RESULT_OK && context->keepPrevious) KeepPreviousVersion(context);
  context->updateSucceeded = list->FinishAll(rv);
  EndFilesAhead(context);
  SyncFinishedRun(context);
  return rv;
}

void SyncFinishedRun(const RunContext *context) {
  DirectorySet changed;
  NoteJournalDirectories(&context->journal, &changed);
  (void)sync_directories(&changed, false);
  free_directory_set(&changed);
}
