#include "driver/trial_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "actions/action.h"
#include "actions/previous_version.h"
#include "actions/revert_actions.h"
#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "base/limits.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "driver/previous_version_steps.h"
#include "driver/recovery.h"
#include "driver/run_journal_steps.h"
#include "fileops/working_dir.h"

// Opens the store of the previous version and reads its index, checked
// to be this installation's. The store's folder, or -1 with *result set
// (logged).
static int OpenPreviousVersion(RunContext *context, const char *request, int *workingDir,
                               PreviousVersion *store, int *result) {
  RunLog &log = RunLog::Instance();
  *workingDir = open_working_dir(context->applyToDir, RESULT_OK, result);
  if (*workingDir < 0 && *result == RESULT_BAD_WORKING_DIR) return -1;
  int storeDir = *workingDir >= 0 ? OpenStore(*workingDir, kPreviousStoreName) : -1;
  if (storeDir < 0) {
    bool missing = *workingDir < 0 || errno == ENOENT;
    if (missing)
      log.Write("%s: no previous version is kept: %s/updating/%s", request, context->applyToDir,
                kPreviousStoreName);
    else
      log.Write("%s: the store is not a folder: %s/updating/%s", request, context->applyToDir,
                kPreviousStoreName);
    *result = missing ? RESULT_NO_PREVIOUS_VERSION : RESULT_BAD_PREVIOUS_VERSION;
    return -1;
  }
  *result = ReadPreviousIndex(storeDir, store);
  char here[kPathBufferSize];
  if (*result == RESULT_OK &&
      (!getcwd(here, sizeof(here)) || strcmp(here, store->applyToDir) != 0)) {
    log.Write("%s: the previous version was kept for another installation: %s", request,
              store->applyToDir);
    *result = RESULT_BAD_PREVIOUS_VERSION;
  }
  if (*result != RESULT_OK) {
    close(storeDir);
    return -1;
  }
  return storeDir;
}

// The identity that a revert's journal carries: no archive, the store's
// index.
static ArchiveIdentity RevertIdentity(const PreviousVersion *store) {
  ArchiveIdentity identity = {0, {0}};
  memcpy(identity.digest, store->indexDigest, kPreviousDigestSize);
  return identity;
}

// The identity of the store as it stands, unchecked: recovery takes it to
// tell whether an interrupted revert of this very store was complete.
static bool PeekRevertIdentity(const char *applyToDir, ArchiveIdentity *identity) {
  int rv;
  int workingDir = open_working_dir(applyToDir, RESULT_OK, &rv);
  if (workingDir < 0) return false;
  int storeDir = OpenStore(workingDir, kPreviousStoreName);
  close(workingDir);
  if (storeDir < 0) return false;
  PreviousVersion store;
  bool read = ReadPreviousIndex(storeDir, &store) == RESULT_OK;
  close(storeDir);
  if (read) *identity = RevertIdentity(&store);
  return read;
}

// The identity that the committed journal in the working folder carries
// when it is a revert's (it names no archive), unchecked. A revert counts
// from its commit: once it has taken its store out of its name, only the
// journal tells the next run that the revert was complete.
static bool PeekCommittedRevert(const char *applyToDir, ArchiveIdentity *identity) {
  int rv;
  int workingDir = open_working_dir(applyToDir, RESULT_OK, &rv);
  if (workingDir < 0) return false;
  RunJournal journal;
  bool revert = ReadJournal(workingDir, kCommittedJournalName, &journal) == RESULT_OK &&
                journal.archiveKnown && journal.archive.size == 0;
  close(workingDir);
  if (revert) *identity = journal.archive;
  return revert;
}

int RunRevert(RunContext *context) {
  RunLog &log = RunLog::Instance();
  ArchiveIdentity identity;
  bool known = PeekRevertIdentity(context->applyToDir, &identity) ||
               PeekCommittedRevert(context->applyToDir, &identity);
  bool applied = false;
  int rv = RecoverInterruptedRun(context, known ? &identity : nullptr, &applied);
  if (rv != RESULT_OK) return rv;
  if (applied) {
    log.Write("REVERT the interrupted revert was complete");
    context->updateSucceeded = true;
    return RESULT_OK;
  }

  int workingDir;
  PreviousVersion store;
  int storeDir = OpenPreviousVersion(context, "REVERT", &workingDir, &store, &rv);
  if (storeDir >= 0) {
    log.Write("REVERT to the previous version in updating/%s", kPreviousStoreName);
    context->journal.archive = RevertIdentity(&store);
    {
      ActionList list(context);
      BuildRevertList(&store, storeDir, &list);
      rv = RunJournaledPasses(context, &list);
    }
    close(storeDir);
    if (rv == RESULT_OK) DropPreviousVersion(workingDir, "it is installed again");
    ForgetCreatedDirs(context);
  }
  if (workingDir >= 0) close(workingDir);
  return rv;
}

int RunConfirm(RunContext *context) {
  bool applied = false;
  int rv = RecoverInterruptedRun(context, nullptr, &applied);
  if (rv != RESULT_OK) return rv;
  int workingDir;
  PreviousVersion store;
  int storeDir = OpenPreviousVersion(context, "CONFIRM", &workingDir, &store, &rv);
  if (storeDir >= 0) {
    close(storeDir);
    DropPreviousVersion(workingDir, "the new version is confirmed");
    context->updateSucceeded = true;
  }
  if (workingDir >= 0) close(workingDir);
  return rv;
}
