#include "actions/remove_action.h"

#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/manifest_tokens.h"
#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "base/limits.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/backup.h"
#include "fileops/file_helpers.h"
#include "fileops/path_beneath.h"

RemoveFileAction::~RemoveFileAction() { free(ownedLine); }

int RemoveFileAction::ParseLine(char *line) {
  targetPath = get_valid_path(&line, false);
  if (!targetPath) return RESULT_BAD_MANIFEST;
  return check_backup_name(targetPath);
}

// Tests write access to the folder that holds the path: the text before
// its last "/", or "." when there is none. 0, or the failed test's -1.
static int TestFolderWritable(char *path, FolderMemo *writable) {
  if (folder_memo_holds(writable, path)) return 0;
  int rv;
  char *slash = strrchr(path, '/');
  if (slash) {
    *slash = '\0';
    rv = access(path, W_OK);
    *slash = '/';
  } else {
    rv = access(".", W_OK);
  }
  if (rv == 0) folder_memo_keep(writable, path);
  return rv;
}

int RemoveFileAction::Prepare() {
  // A link is removed as a link: only the directories on the way must
  // stay inside.
  int rv = check_path_beneath_memo(targetPath, context->beneathMemo);
  if (rv != RESULT_OK) return rv;

  // One look, following links, tells whether the target is there (a
  // dangling link counts as absent) and what it is. A target whose
  // presence cannot be told is not skipped: the failure fails the run
  // before anything changed.
  struct stat st;
  int error = stat(targetPath, &st) == 0 ? 0 : errno;
  if (error == ENOENT || error == ENOTDIR) {
    skipped = 1;
    progressCost = 0;
    return RESULT_OK;
  }
  RunLog::Instance().Write("PREPARE REMOVEFILE %s", targetPath);
  if (error != 0) {
    RunLog::Instance().Write("failed to read file status info: %s, err: %d", targetPath, error);
    return RESULT_READ_FAILED;
  }
  if (!S_ISREG(st.st_mode)) {
    RunLog::Instance().Write("path present, but not a file: %s", targetPath);
    return RESULT_UNEXPECTED_FILE;
  }

  // Removing the file needs write access to the directory that holds it.
  if (TestFolderWritable(targetPath, context->writableMemo) != 0) {
    RunLog::Instance().Write("access failed: %d", errno);
    return RESULT_WRITE_FAILED;
  }
  return RESULT_OK;
}

void RemoveFileAction::NoteChanges(RunJournal *journal) {
  if (!skipped) JournalNoteChange(journal, kJournalBackup, targetPath);
}

int RemoveFileAction::Execute() {
  if (skipped) return RESULT_OK;

  RunLog::Instance().Write("EXECUTE REMOVEFILE %s", targetPath);
  // The link itself, not what it points to: a link found at Prepare may
  // dangle by now because an earlier action moved its target aside, and
  // it is still to be removed.
  if (path_existence(targetPath, false) == 0) {
    RunLog::Instance().Write("file cannot be removed because it does not exist; skipping");
    skipped = 1;
    return RESULT_OK;
  }

  int rv = backup_create(targetPath);
  if (rv != RESULT_OK) {
    RunLog::Instance().Write("backup_create failed: %d", rv);
    return rv;
  }
  return RESULT_OK;
}

void RemoveFileAction::Finish(int status) {
  if (skipped) return;
  WriteFinishLine();
  backup_conclude(targetPath, status);
}

void RemoveFileAction::WriteFinishLine() {
  if (!skipped) RunLog::Instance().Write("FINISH REMOVEFILE %s", targetPath);
}

void RemoveFileAction::FinishAlone() {
  if (!skipped) backup_conclude(targetPath, RESULT_OK);
}

RemoveDirAction::~RemoveDirAction() { free(ownedLine); }

int RemoveDirAction::ParseLine(char *line) {
  targetPath = get_valid_path(&line, true);
  return targetPath ? RESULT_OK : RESULT_BAD_MANIFEST;
}

int RemoveDirAction::Prepare() {
  // rmdir takes a link away no more than it follows it: only the
  // directories on the way must stay inside.
  int rv = check_path_beneath_memo(targetPath, context->beneathMemo);
  if (rv != RESULT_OK) return rv;

  if (path_existence(targetPath, true) == 0) {
    skipped = 1;
    progressCost = 0;
    return RESULT_OK;
  }

  RunLog::Instance().Write("PREPARE REMOVEDIR %s/", targetPath);

  struct stat st;
  if (stat(targetPath, &st) != 0) {
    RunLog::Instance().Write("failed to read directory status info: %s, err: %d", targetPath,
                             errno);
    return RESULT_READ_FAILED;
  }
  if (!S_ISDIR(st.st_mode)) {
    RunLog::Instance().Write("path present, but not a directory: %s", targetPath);
    return RESULT_UNEXPECTED_FILE;
  }

  rv = access(targetPath, W_OK);
  if (rv != 0) {
    RunLog::Instance().Write("access failed: %d, %d", rv, errno);
    return RESULT_WRITE_FAILED;
  }
  return RESULT_OK;
}

void RemoveDirAction::NoteChanges(RunJournal *journal) {
  if (!skipped) JournalNoteChange(journal, kJournalRemoveDir, targetPath);
}

int RemoveDirAction::Execute() {
  if (skipped) return RESULT_OK;

  RunLog::Instance().Write("EXECUTE REMOVEDIR %s/", targetPath);
  // Nothing is removed before the update is known to have succeeded.
  if (path_existence(targetPath, true) == 0) {
    RunLog::Instance().Write("directory no longer exists; skipping");
    skipped = 1;
  }
  return RESULT_OK;
}

void RemoveDirAction::Finish(int status) {
  if (skipped || status != RESULT_OK) return;

  RunLog::Instance().Write("FINISH REMOVEDIR %s/", targetPath);
  if (path_existence(targetPath, true) == 0) {
    RunLog::Instance().Write("directory no longer exists; skipping");
    return;
  }
  int rv = rmdir(targetPath);
  if (rv != 0) {
    RunLog::Instance().Write("non-fatal error removing directory: %s/, rv: %d, err: %d", targetPath,
                             rv, errno);
  }
}

char *quote_path(const char *text) {
  size_t length = strlen(text);
  char *quoted = (char *)malloc(length + 3);
  if (!quoted) return nullptr;
  quoted[0] = '"';
  memcpy(quoted + 1, text, length);
  quoted[length + 1] = '"';
  quoted[length + 2] = '\0';
  return quoted;
}

// Makes the removal of one walked entry (a directory when its path text
// ends in "/") and appends it. 0, RESULT_EXPAND_NO_MEMORY, or the parse
// failure.
template <typename RemoveAction>
static int AppendRemoval(const char *pathText, ActionList *list) {
  char *quoted = quote_path(pathText);
  if (!quoted) return RESULT_EXPAND_NO_MEMORY;
  RemoveAction *action = new RemoveAction(list->context);
  action->ownedLine = quoted;
  int rv = action->ParseLine(quoted);
  if (rv != RESULT_OK) {
    delete action;
    return rv;
  }
  list->Append(action);
  return RESULT_OK;
}

// The path text of a walked entry, with "/" after a directory, in a
// buffer of kPathBufferSize bytes. RESULT_NAME_TOO_LONG (logged) when it
// does not fit: a cut path could name another file.
static int EntryText(const FTSENT *entry, bool isDirectory, char *text) {
  if (path_format(text, kPathBufferSize, isDirectory ? "%s/" : "%s", entry->fts_path))
    return RESULT_OK;
  RunLog::Instance().Write("add_dir_entries: path too long: %s", entry->fts_path);
  return RESULT_NAME_TOO_LONG;
}

// Handles one entry of the walk; 0 to go on, else the result of the walk.
static int AddWalkedEntry(FTSENT *entry, ActionList *list) {
  char text[kPathBufferSize];
  int rv;
  switch (entry->fts_info) {
    case FTS_DP:
      rv = EntryText(entry, true, text);
      return rv != RESULT_OK ? rv : AppendRemoval<RemoveDirAction>(text, list);
    case FTS_SL:
    case FTS_SLNONE:
    case FTS_DEFAULT:
      RunLog::Instance().Write("add_dir_entries: found a non-standard file: %s", entry->fts_path);
      [[fallthrough]];
    case FTS_F:
    case FTS_NSOK:
      rv = EntryText(entry, false, text);
      return rv != RESULT_OK ? rv : AppendRemoval<RemoveFileAction>(text, list);
    case FTS_DNR:
    case FTS_NS:
      if (entry->fts_errno == ENOENT) return RESULT_OK;
      [[fallthrough]];
    case FTS_ERR:
      RunLog::Instance().Write("add_dir_entries: fts_read() error: %s, err: %d", entry->fts_path,
                               entry->fts_errno);
      return RESULT_UNEXPECTED_FILE;
    case FTS_DC:
      RunLog::Instance().Write("add_dir_entries: fts_read() returned FT_DC: %s", entry->fts_path);
      return RESULT_UNEXPECTED_FILE;
    default:
      return RESULT_OK;
  }
}

int add_dir_entries(const char *dirPath, ActionList *list) {
  // The walk keeps to the links it meets, but a link given as the folder
  // (or on the way to it) would take it elsewhere: the folder is found
  // through all of them, and must lie inside.
  int rv = check_path_beneath(dirPath, true);
  if (rv != RESULT_OK) return rv;

  char root[kPathBufferSize];
  if (!path_format(root, sizeof(root), "%s", dirPath)) {
    RunLog::Instance().Write("add_dir_entries: path too long: %s", dirPath);
    return RESULT_NAME_TOO_LONG;
  }

  char *roots[] = {root, nullptr};
  FTS *walk = fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr);
  if (!walk) return RESULT_UNEXPECTED_FILE;

  while (FTSENT *entry = fts_read(walk)) {
    rv = AddWalkedEntry(entry, list);
    if (rv != RESULT_OK) break;
  }
  fts_close(walk);
  return rv;
}
