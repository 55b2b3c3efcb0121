#include "actions/add_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "actions/make_ahead.h"
#include "actions/manifest_tokens.h"
#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "archive/archive_reader.h"
#include "base/limits.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/backup.h"
#include "fileops/file_helpers.h"
#include "fileops/path_beneath.h"

int AddAction::ParseLine(char *line) {
  targetPath = get_valid_path(&line, false);
  if (!targetPath) return RESULT_BAD_MANIFEST;
  return check_backup_name(targetPath);
}

int AddAction::Prepare() {
  // The file itself is replaced, never written through: only the
  // directories on the way must stay inside.
  int rv = check_path_beneath_memo(targetPath, context->beneathMemo);
  if (rv != RESULT_OK) return rv;
  RunLog::Instance().Write("PREPARE %s %s", Keyword(), targetPath);
  return RESULT_OK;
}

// Notes a directory that ensure_parent_dir made for an add in the run's
// list. One action may create a directory that a later one fills too, and
// the finish pass runs in list order: whichever action empties the
// directory removes it.
static void NoteMadeDir(const char *dir, void *context) {
  NoteCreatedDir(static_cast<RunContext *>(context), dir);
}

void RemoveCreatedParents(const RunContext *context, const char *path) {
  char dir[kPathBufferSize];
  snprintf(dir, sizeof(dir), "%s", path);
  for (char *slash = strrchr(dir, '/'); slash; slash = strrchr(dir, '/')) {
    *slash = '\0';
    // Only what this run made goes; a failure part way made only the
    // upper directories.
    if (WasCreatedDir(context, dir) && rmdir(dir) != 0) return;
  }
}

void AddAction::NoteChanges(RunJournal *journal) { JournalNoteNewFile(journal, targetPath); }

int AddAction::Execute() {
  RunLog::Instance().Write("EXECUTE %s %s", Keyword(), targetPath);
  // A file that could not be made ahead fails the add before anything at
  // the path moves.
  if (ahead.made && ahead.result != RESULT_OK) {
    RunLog::Instance().WriteCaptured(ahead.log);
    return ahead.result;
  }

  // Only a path known to be free is written without a backup. A link
  // counts as what stands there even when it dangles: it is moved aside
  // like a file, and the new file never goes where the link points.
  int exists = path_existence(targetPath, false);
  if (exists < 0) {
    RunLog::Instance().Write("failed to read file status info: %s, err: %d", targetPath, errno);
    return RESULT_READ_FAILED;
  }
  int rv;
  if (exists) {
    rv = backup_create(targetPath);
  } else {
    rv = ensure_parent_dir_noting(targetPath, NoteMadeDir, context);
    createdNew = rv == RESULT_OK;
  }
  if (rv != RESULT_OK) return rv;

  // The file is made new at the name the backup freed (or that was free):
  // anything that takes the name meanwhile, a link above all, fails the
  // add instead of receiving the file.
  rv = MakeNewFile();
  if (rv == RESULT_OK) extracted = true;

  struct stat st;
  if (lstat(targetPath, &st) == 0) {
    writtenKnown = writtenExists = true;
    writtenDevice = st.st_dev;
    writtenInode = st.st_ino;
  } else {
    writtenKnown = errno == ENOENT;
  }
  return rv;
}

int AddAction::MakeAhead(AheadWork *work) {
  // A file left at the working name by an earlier run goes first.
  (void)unlinkat(work->workingDir, work->name, 0);
  return context->archive.ExtractNewFileWith(targetPath, work->workingDir, work->name,
                                             work->logName, work->buffers);
}

int AddAction::MakeNewFile() {
  if (ahead.made) {
    RunLog::Instance().WriteCaptured(ahead.log);
    return MoveAheadFileIntoPlace(this, targetPath);
  }
  // Not made ahead (or not run, after an earlier failure): made here.
  DiscardAheadFile(this);
  return context->archive.ExtractNewFile(targetPath, AT_FDCWD, targetPath);
}

// True when the path may hold what Execute wrote: it still holds that
// very file, or what it holds could not be told.
bool AddAction::HoldsWrittenFile() const {
  if (!writtenKnown) return extracted || createdNew;
  struct stat st;
  if (!writtenExists || lstat(targetPath, &st) != 0) return false;
  return st.st_dev == writtenDevice && st.st_ino == writtenInode;
}

void AddAction::Finish(int status) {
  RunLog::Instance().Write("FINISH %s %s", Keyword(), targetPath);
  // A failed update takes the new file away: the backup, when there is
  // one, then goes back in its place, and where nothing stood before,
  // nothing stands after, not even a partly written file or the
  // directories made for it.
  if (status != RESULT_OK && HoldsWrittenFile()) (void)remove(targetPath);
  backup_conclude(targetPath, status);
  if (status != RESULT_OK) RemoveCreatedParents(context, targetPath);
}
