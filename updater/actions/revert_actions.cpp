#include "actions/revert_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "actions/previous_version.h"
#include "actions/remove_action.h"
#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/path_beneath.h"

RestoreAction::RestoreAction(RunContext *context, int storeDir, const PreviousEntry *entry)
    : AddAction(context), storeDir(storeDir), entry(entry) {
  targetPath = entry->path;
}

int RestoreAction::ParseLine(char * /*line*/) { return RESULT_BAD_MANIFEST; }

// The stored file is checked before anything changes: a store changed
// since it was made is refused whole.
int RestoreAction::Prepare() {
  if (entry->kind == kPreviousFile) {
    int rv = CheckPreviousFile(storeDir, *entry);
    if (rv != RESULT_OK) return rv;
  }
  return AddAction::Prepare();
}

int RestoreAction::MakeNewFile() {
  if (entry->kind == kPreviousLink) {
    if (symlink(entry->target, targetPath) == 0) return RESULT_OK;
    RunLog::Instance().Write("RESTORE: failed to make the link: %s, err: %d", targetPath, errno);
    return RESULT_WRITE_FAILED;
  }
  // A second name of the stored file, with its content, mode and owner:
  // the store keeps its own name until the revert has succeeded.
  char name[16];
  snprintf(name, sizeof(name), "%d", (int)entry->file);
  if (linkat(storeDir, name, AT_FDCWD, targetPath, 0) == 0) return RESULT_OK;
  RunLog::Instance().Write("RESTORE: failed to put the file back: %s, err: %d", targetPath, errno);
  return RESULT_WRITE_FAILED;
}

RemakeDirAction::RemakeDirAction(RunContext *context, const PreviousEntry *entry)
    : Action(context), entry(entry) {}

int RemakeDirAction::ParseLine(char * /*line*/) { return RESULT_BAD_MANIFEST; }

int RemakeDirAction::Prepare() {
  int rv = check_path_beneath(entry->path, false);
  if (rv != RESULT_OK) return rv;
  RunLog::Instance().Write("PREPARE MAKEDIR %s/", entry->path);
  return RESULT_OK;
}

void RemakeDirAction::NoteChanges(RunJournal *journal) {
  struct stat st;
  if (lstat(entry->path, &st) == 0 && S_ISDIR(st.st_mode)) return;
  JournalNoteChange(journal, kJournalNewDir, entry->path);
}

int RemakeDirAction::Execute() {
  RunLog::Instance().Write("EXECUTE MAKEDIR %s/", entry->path);
  struct stat st;
  // A folder that stands there already (made again since) stays as it is.
  if (lstat(entry->path, &st) == 0 && S_ISDIR(st.st_mode)) return RESULT_OK;
  if (mkdir(entry->path, entry->mode & 07777) != 0) {
    RunLog::Instance().Write("MAKEDIR: failed to create the directory: %s, err: %d", entry->path,
                             errno);
    return RESULT_WRITE_FAILED;
  }
  made = true;
  // Noted as the folders an add makes are: a failed revert takes it away
  // with them, once what was put back into it has gone.
  NoteCreatedDir(context, entry->path);
  // The umask took bits away that the folder had.
  if (chmod(entry->path, entry->mode & 07777) != 0) {
    RunLog::Instance().Write("MAKEDIR: failed to set the mode: %s, err: %d", entry->path, errno);
    return RESULT_WRITE_FAILED;
  }
  return RESULT_OK;
}

// The folders are made again shallowest first and finished in the same
// order, before the files put back into them are taken away: a folder that
// still holds something goes later, with the action that empties it.
void RemakeDirAction::Finish(int status) {
  RunLog::Instance().Write("FINISH MAKEDIR %s/", entry->path);
  if (status == RESULT_OK || !made) return;
  if (rmdir(entry->path) == 0)
    RemoveCreatedParents(context, entry->path);
  else if (errno != ENOTEMPTY && errno != EEXIST)
    RunLog::Instance().Write("MAKEDIR: failed to remove the directory: %s, err: %d", entry->path,
                             errno);
}

// Number of folders above the path.
static int Depth(const char *path) {
  int depth = 0;
  for (const char *at = path; *at; ++at) depth += *at == '/';
  return depth;
}

// The entries of one kind in the order the revert takes them: by depth,
// shallowest first (or deepest first), index order among equals.
static void AppendByDepth(const PreviousVersion *store, char kind, bool deepestFirst,
                          ActionList *list) {
  int deepest = 0;
  for (int32_t i = 0; i < store->count; ++i)
    if (store->entries[i].kind == kind && Depth(store->entries[i].path) > deepest)
      deepest = Depth(store->entries[i].path);
  for (int step = 0; step <= deepest; ++step) {
    int depth = deepestFirst ? deepest - step : step;
    for (int32_t i = 0; i < store->count; ++i) {
      const PreviousEntry *entry = &store->entries[i];
      if (entry->kind != kind || Depth(entry->path) != depth) continue;
      if (kind == kPreviousRemovedDir) {
        list->Append(new RemakeDirAction(list->context, entry));
      } else {
        RemoveDirAction *action = new RemoveDirAction(list->context);
        action->targetPath = entry->path;
        list->Append(action);
      }
    }
  }
}

void BuildRevertList(const PreviousVersion *store, int storeDir, ActionList *list) {
  AppendByDepth(store, kPreviousRemovedDir, false, list);
  for (int32_t i = 0; i < store->count; ++i) {
    const PreviousEntry *entry = &store->entries[i];
    if (entry->kind == kPreviousFile || entry->kind == kPreviousLink)
      list->Append(new RestoreAction(list->context, storeDir, entry));
  }
  for (int32_t i = 0; i < store->count; ++i) {
    const PreviousEntry *entry = &store->entries[i];
    if (entry->kind != kPreviousAdded) continue;
    RemoveFileAction *action = new RemoveFileAction(list->context);
    action->targetPath = entry->path;
    list->Append(action);
  }
  AppendByDepth(store, kPreviousMadeDir, true, list);
}
