#include "driver/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "base/open_beneath.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "driver/previous_version_steps.h"
#include "fileops/backup.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"
#include "fileops/working_dir.h"

// What a working folder holds of a journal.
enum JournalState {
  kNoJournal,
  // Only "journal.new": it was never activated, nothing changed.
  kUnfinishedJournal,
  kActiveJournal,
  kCommittedJournal,
};

// Whether the folder holds an entry of that name.
static bool HasFile(int dir, const char *name) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static JournalState FindJournal(int workingDir) {
  if (HasFile(workingDir, kCommittedJournalName)) return kCommittedJournal;
  if (HasFile(workingDir, kJournalName)) return kActiveJournal;
  return HasFile(workingDir, kJournalNewName) ? kUnfinishedJournal : kNoJournal;
}

// An entry's place: the folder that holds it, open, and its last
// component; or nothing there at all.
struct EntryPlace {
  int dir = -1;
  const char *name = nullptr;
  bool missing = false;
  ~EntryPlace() {
    if (dir >= 0) close(dir);
  }
};

// Reaches the folder of the path beneath the tree open at base. 0 (with
// place->missing when a folder on the way is missing), RESULT_BAD_JOURNAL
// when a link stands on the way, RESULT_READ_FAILED when a folder cannot
// be examined; both logged.
static int ReachEntry(int base, const char *path, EntryPlace *place) {
  switch (open_parent_beneath(base, path, &place->dir, &place->name)) {
    case BENEATH_OK:
      return RESULT_OK;
    case BENEATH_MISSING:
      place->missing = true;
      return RESULT_OK;
    case BENEATH_LINK:
      RunLog::Instance().Write("RECOVER: the journal names a path through a link: %s", path);
      return RESULT_BAD_JOURNAL;
    case BENEATH_FAILED:
      break;
  }
  RunLog::Instance().Write("RECOVER: failed to reach the path: %s, err: %d", path, errno);
  return RESULT_READ_FAILED;
}

// Removes the entry name of the folder (flags as unlinkat takes them),
// logging line with the path once it is gone. Absence is success.
static int RemoveAt(int dir, const char *name, int flags, const char *line, const char *path) {
  if (unlinkat(dir, name, flags) == 0) {
    RunLog::Instance().Write(line, path);
    return RESULT_OK;
  }
  if (errno == ENOENT) return RESULT_OK;
  RunLog::Instance().Write("RECOVER: failed to remove: %s, err: %d", path, errno);
  return RESULT_WRITE_FAILED;
}

// Whether the folder holds the name; -1 when that cannot be told (logged).
static int Holds(int dir, const char *name, struct stat *st, const char *path) {
  if (fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
  if (errno == ENOENT) return 0;
  RunLog::Instance().Write("RECOVER: failed to read file status info: %s, err: %d", path, errno);
  return -1;
}

// Undoes one entry of an interrupted run. 0, or the failure (logged).
static int UndoEntry(int base, const JournalEntry &entry) {
  EntryPlace place;
  int rv = ReachEntry(base, entry.path, &place);
  if (rv != RESULT_OK || place.missing) return rv;
  char backup[kPathBufferSize];
  char backupPath[kPathBufferSize];
  // Both fit: the journal's paths were checked for room for the name.
  (void)backup_name(place.name, backup);
  (void)backup_name(entry.path, backupPath);
  struct stat st;
  switch (entry.kind) {
    case kJournalNewFile:
      // A later action of the run may have backed up an earlier one's new
      // file: that is not the installation's either.
      rv = RemoveAt(place.dir, place.name, 0, "RECOVER REMOVE %s", entry.path);
      if (rv == RESULT_OK) rv = RemoveAt(place.dir, backup, 0, "RECOVER REMOVE %s", backupPath);
      return rv;
    case kJournalNewDir:
      return RemoveAt(place.dir, place.name, AT_REMOVEDIR, "RECOVER REMOVEDIR %s/", entry.path);
    case kJournalMadeAhead:
      return RemoveAt(place.dir, place.name, 0, "RECOVER REMOVE %s", entry.path);
    case kJournalBackup: {
      int held = Holds(place.dir, backup, &st, backupPath);
      if (held <= 0) return held == 0 ? RESULT_OK : RESULT_READ_FAILED;
      RunLog::Instance().Write("RECOVER RESTORE %s", entry.path);
      // Within one folder, by name: whatever the run left at the path is
      // replaced, never followed.
      if (renameat(place.dir, backup, place.dir, place.name) == 0) return RESULT_OK;
      // A folder backed up for a new file (or the other way round) cannot
      // take the other's place by a rename alone: what the run left goes
      // first, as the finish pass's restore does.
      if ((errno == ENOTDIR || errno == EISDIR) &&
          Holds(place.dir, place.name, &st, entry.path) == 1 &&
          unlinkat(place.dir, place.name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 &&
          renameat(place.dir, backup, place.dir, place.name) == 0)
        return RESULT_OK;
      RunLog::Instance().Write("RECOVER: failed to restore: %s, err: %d", entry.path, errno);
      return RESULT_WRITE_FAILED;
    }
    default:
      return RESULT_OK;
  }
}

// Completes one entry of a committed run, as its finish pass would have.
// 0, or the failure (logged).
static int CompleteEntry(int base, const JournalEntry &entry) {
  EntryPlace place;
  int rv = ReachEntry(base, entry.path, &place);
  if (rv != RESULT_OK || place.missing) return rv;
  char backup[kPathBufferSize];
  char backupPath[kPathBufferSize];
  (void)backup_name(place.name, backup);
  (void)backup_name(entry.path, backupPath);
  struct stat st;
  int held;
  switch (entry.kind) {
    case kJournalNewFile:
    case kJournalBackup:
      held = Holds(place.dir, backup, &st, backupPath);
      if (held <= 0) return held == 0 ? RESULT_OK : RESULT_READ_FAILED;
      RunLog::Instance().Write("RECOVER DELETE %s", backupPath);
      // A folder that an add moved aside goes whole, as the finish pass
      // would have taken it; never through a link.
      if (ensure_remove_recursive_at(place.dir, backup, backupPath) == 0 || errno == ENOENT)
        return RESULT_OK;
      RunLog::Instance().Write("RECOVER: failed to remove: %s, err: %d", backupPath, errno);
      return RESULT_WRITE_FAILED;
    case kJournalRemoveDir:
      held = Holds(place.dir, place.name, &st, entry.path);
      if (held <= 0) return held == 0 ? RESULT_OK : RESULT_READ_FAILED;
      RunLog::Instance().Write("RECOVER REMOVEDIR %s/", entry.path);
      // As in the finish pass: a folder that is not empty stays, and the
      // update stands.
      if (unlinkat(place.dir, place.name, AT_REMOVEDIR) != 0)
        RunLog::Instance().Write("non-fatal error removing directory: %s/, rv: %d, err: %d",
                                 entry.path, -1, errno);
      return RESULT_OK;
    case kJournalMadeAhead:
      // A file made ahead that the run did not move in was never used.
      return RemoveAt(place.dir, place.name, 0, "RECOVER REMOVE %s", entry.path);
    default:
      return RESULT_OK;
  }
}

// Checks that every entry's folder is reached without a link, before
// anything is changed: a journal that names one path through a link is
// not acted on at all.
static int CheckEntries(int base, const RunJournal *journal) {
  for (int32_t i = 0; i < journal->count; ++i) {
    EntryPlace place;
    int rv = ReachEntry(base, journal->entries[i].path, &place);
    if (rv != RESULT_OK) return rv;
  }
  return RESULT_OK;
}

// Syncs the folders whose entries the settled journal changed, each
// reached as its entries were.
static int SyncSettled(int base, const RunJournal *journal) {
  DirectorySet changed;
  NoteJournalDirectories(journal, &changed);
  int rv = changed.incomplete ? RESULT_WRITE_FAILED : RESULT_OK;
  for (int i = 0; i < changed.count && rv == RESULT_OK; ++i) {
    int dir;
    BeneathResult reached = open_dir_beneath(base, changed.dirs[i], &dir);
    if (reached == BENEATH_MISSING) continue;
    if (reached == BENEATH_LINK) {
      RunLog::Instance().Write("RECOVER: the journal names a path through a link: %s",
                               changed.dirs[i]);
      rv = RESULT_BAD_JOURNAL;
    } else if (reached != BENEATH_OK || fsync(dir) != 0) {
      RunLog::Instance().Write("RECOVER: failed to sync the directory: %s, err: %d",
                               changed.dirs[i], errno);
      rv = RESULT_WRITE_FAILED;
    }
    if (dir >= 0) close(dir);
  }
  free_directory_set(&changed);
  return rv;
}

int SettleJournal(int base, const RunJournal *journal, bool committed) {
  int rv = CheckEntries(base, journal);
  if (rv != RESULT_OK) return rv;
  if (committed) {
    RunLog::Instance().Write("RECOVER COMPLETE the interrupted update");
    for (int32_t i = 0; i < journal->count && rv == RESULT_OK; ++i)
      rv = CompleteEntry(base, journal->entries[i]);
  } else {
    RunLog::Instance().Write("RECOVER ROLLBACK the interrupted update");
    // Newest change first, so that a folder is emptied before it goes and
    // a path is cleared before its backup comes back.
    for (int32_t i = journal->count - 1; i >= 0 && rv == RESULT_OK; --i)
      rv = UndoEntry(base, journal->entries[i]);
  }
  return rv == RESULT_OK ? SyncSettled(base, journal) : rv;
}

// Reads the journal of that name and checks that it was written for the
// tree open at base. 0, RESULT_BAD_JOURNAL or RESULT_FOREIGN_JOURNAL
// (logged).
static int LoadJournal(int base, int workingDir, const char *name, RunJournal *journal) {
  if (ReadJournal(workingDir, name, journal) != RESULT_OK) {
    RunLog::Instance().Write("RECOVER: the journal cannot be read: %s", name);
    return RESULT_BAD_JOURNAL;
  }
  // The directory it names must be this very one, whatever path reaches
  // it now.
  struct stat named;
  struct stat here;
  if (stat(journal->applyToDir, &named) != 0 || fstat(base, &here) != 0 ||
      named.st_dev != here.st_dev || named.st_ino != here.st_ino) {
    RunLog::Instance().Write("RECOVER: the journal belongs to another directory: %s",
                             journal->applyToDir);
    return RESULT_FOREIGN_JOURNAL;
  }
  return RESULT_OK;
}

// Removes the settled journal and syncs its folder. 0, or
// RESULT_WRITE_FAILED (logged).
static int RemoveJournal(int workingDir, const char *name) {
  if (unlinkat(workingDir, name, 0) == 0 && fsync(workingDir) == 0) return RESULT_OK;
  RunLog::Instance().Write("RECOVER: failed to remove the journal: %s, err: %d", name, errno);
  return RESULT_WRITE_FAILED;
}

int RecoverInterruptedRun(RunContext *context, const ArchiveIdentity *archive,
                          bool *alreadyApplied) {
  *alreadyApplied = false;
  int rv;
  int workingDir = open_working_dir(context->applyToDir, RESULT_OK, &rv);
  // No working folder, no journal. One that is not a plain folder was not
  // made by a run; the run itself refuses it later.
  if (workingDir < 0) return RESULT_OK;

  RunLog &log = RunLog::Instance();
  JournalState state = FindJournal(workingDir);
  if (HasFile(workingDir, kJournalNewName)) {
    log.Write("RECOVER discarding an unfinished journal");
    (void)unlinkat(workingDir, kJournalNewName, 0);
  }
  if (state == kNoJournal || state == kUnfinishedJournal) {
    close(workingDir);
    return RESULT_OK;
  }
  bool committed = state == kCommittedJournal;
  const char *name = committed ? kCommittedJournalName : kJournalName;
  log.Write("RECOVER found the journal of an interrupted update: %s/updating/%s",
            context->applyToDir, name);

  int base = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RunJournal journal;
  if (base < 0) {
    log.Write("RECOVER: failed to reach the path: %s, err: %d", context->applyToDir, errno);
    rv = RESULT_READ_FAILED;
  } else {
    rv = LoadJournal(base, workingDir, name, &journal);
  }
  if (rv == RESULT_OK) rv = SettleJournal(base, &journal, committed);
  if (rv == RESULT_OK && committed && archive && journal.archiveKnown &&
      SameArchive(archive, &journal.archive)) {
    log.Write("RECOVER the interrupted update of this archive was complete");
    *alreadyApplied = true;
  } else if (rv == RESULT_OK) {
    // Settled: the run starts from a whole installation.
    rv = RemoveJournal(workingDir, name);
  }
  // A completed run leaves the installation changed: a previous version
  // kept before it may no longer lead back.
  if (rv == RESULT_OK && committed) SettlePreviousVersion(workingDir, &journal);
  if (rv == RESULT_OK) log.Write("RECOVER done");
  if (base >= 0) close(base);
  close(workingDir);
  return rv;
}

// Opens the tree at dir (with noFollow never through a link at its last
// component) into *tree, and its folder name, never through a link. -1
// when either is missing or anything but a folder.
static int OpenTreeFolder(const char *dir, bool noFollow, const char *name, int *tree) {
  *tree = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (*tree < 0) return -1;
  return openat(*tree, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int SettleStagedCopyJournal(const char *stagedDir) {
  int base;
  int workingDir = OpenTreeFolder(stagedDir, true, "updating", &base);
  // Without a working folder there is no journal; anything else at its
  // name is removed with the folder before the swap.
  if (workingDir < 0) {
    if (base >= 0) close(base);
    return RESULT_OK;
  }
  RunLog &log = RunLog::Instance();
  JournalState state = FindJournal(workingDir);
  int rv = RESULT_OK;
  if (state == kActiveJournal || state == kUnfinishedJournal) {
    log.Write(
        "Refusing the staged copy: it holds the journal of an unfinished update: %s/updating/%s",
        stagedDir, state == kActiveJournal ? kJournalName : kJournalNewName);
    rv = RESULT_UNSETTLED_JOURNAL;
  } else if (state == kCommittedJournal) {
    log.Write("RECOVER found the journal of an interrupted update: %s/updating/%s", stagedDir,
              kCommittedJournalName);
    RunJournal journal;
    rv = LoadJournal(base, workingDir, kCommittedJournalName, &journal);
    if (rv == RESULT_OK) rv = SettleJournal(base, &journal, true);
    if (rv == RESULT_OK) rv = RemoveJournal(workingDir, kCommittedJournalName);
    if (rv == RESULT_OK) log.Write("RECOVER done");
  }
  close(workingDir);
  close(base);
  return rv;
}

int CheckInstallationSettled(const char *installDir) {
  int base;
  int workingDir = OpenTreeFolder(installDir, false, "updating", &base);
  if (base >= 0) close(base);
  if (workingDir < 0) return RESULT_OK;
  JournalState state = FindJournal(workingDir);
  close(workingDir);
  if (state != kActiveJournal && state != kCommittedJournal) return RESULT_OK;
  RunLog::Instance().Write(
      "DoUpdate: the installation holds the journal of an interrupted update: %s/updating/%s",
      installDir, state == kActiveJournal ? kJournalName : kCommittedJournalName);
  return RESULT_UNSETTLED_JOURNAL;
}
