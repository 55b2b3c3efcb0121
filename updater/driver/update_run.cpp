#include "driver/update_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "actions/action.h"
#include "actions/manifest.h"
#include "actions/run_context.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "driver/installation_dir.h"
#include "driver/kept_installation.h"
#include "driver/previous_version_steps.h"
#include "driver/recovery.h"
#include "driver/replace_request.h"
#include "driver/run_journal_steps.h"
#include "driver/signature_check.h"
#include "driver/status_file.h"
#include "driver/trial_requests.h"
#include "fileops/durability.h"
#include "fileops/file_helpers.h"
#include "fileops/recursive_copy.h"
#include "fileops/working_dir.h"

// The extracted manifest's name in the working directory.
static const char kManifestFile[] = "update.manifest";

// Extracts the manifest item, under either of its names, into a new file
// in the working directory open at workingDir. Whatever stands at the
// file's name (a leftover, a link) is removed first, and so is what a
// failed first attempt left.
static int ExtractManifest(RunContext *context, int workingDir) {
  (void)unlinkat(workingDir, kManifestFile, 0);
  int rv = context->archive.ExtractNewFile("updatev2.manifest", workingDir, kManifestFile);
  // An archive changed after its check is not searched any further.
  if (rv == RESULT_OK || rv == RESULT_BAD_SIGNATURE) return rv;
  (void)unlinkat(workingDir, kManifestFile, 0);
  return context->archive.ExtractNewFile("update.manifest", workingDir, kManifestFile);
}

// Extracts the manifest into the working directory, reads it and runs the
// action list built from it, recording the list's outcome. The archive is
// open.
static int ApplyManifest(RunContext *context) {
  char manifestPath[kPathBufferSize];
  // It fits: the run's working names were checked before the archive was
  // opened.
  (void)path_format(manifestPath, sizeof(manifestPath), "%s/updating/%s", context->applyToDir,
                    kManifestFile);
  // A failure here shows up when the working directory is opened.
  (void)ensure_parent_dir(manifestPath);

  int rv;
  int workingDir = open_working_dir(context->applyToDir, RESULT_WRITE_FAILED, &rv);
  if (workingDir >= 0) {
    rv = ExtractManifest(context, workingDir);
    if (rv != RESULT_OK) close(workingDir);
  }
  if (rv != RESULT_OK) {
    if (rv != RESULT_BAD_WORKING_DIR)
      RunLog::Instance().Write("DoUpdate: error extracting manifest file");
    return rv;
  }

  char *manifest = GetManifestContents(manifestPath);
  (void)unlinkat(workingDir, kManifestFile, 0);
  close(workingDir);
  if (!manifest) {
    RunLog::Instance().Write("DoUpdate: error opening manifest file: %s", manifestPath);
    return RESULT_READ_FAILED;
  }

  {
    ActionList list(context);
    rv = BuildActionList(manifest, &list);
    if (rv == RESULT_OK) rv = RunJournaledPasses(context, &list);
    // A previous version kept by an earlier update no longer leads back
    // from what is installed now.
    if (rv == RESULT_OK && !context->keepPrevious) DropStalePreviousVersion(context->applyToDir);
  }  // the actions point into the manifest text: they go first
  free(manifest);
  // The run is over: what it created has been kept or taken away.
  ForgetCreatedDirs(context);
  return rv;
}

// Writes the outcome of the run to the log and the status file; success
// is the status text of a run that succeeded.
static void RecordOutcome(const RunContext *context, int rv, const char *success) {
  if (rv != RESULT_OK) {
    RunLog::Instance().Write("failed: %d", rv);
    char status[32];
    snprintf(status, sizeof(status), "failed: %d\n", rv);
    (void)WriteStatusFile(context->updateDir, status);
    return;
  }
  RunLog::Instance().Write("succeeded");
  (void)WriteStatusFile(context->updateDir, success);
}

// Copies the installation into the apply-to directory (its "updated"
// directory), leaving out the copy itself and the pending update.
static int MakeStagedCopy(const RunContext *context) {
  char installDir[kPathBufferSize];
  if (!GetInstallationDir(context, installDir)) return RESULT_NO_INSTALL_DIR;
  // An installation that an interrupted update left half changed is no
  // base for a new one. Settling it here would change files under the
  // application, which runs while a background update works: only a run
  // on the installation itself settles it.
  int rv = CheckInstallationSettled(installDir);
  if (rv != RESULT_OK) return rv;

  CopySkipList skip;
  // Skip paths that do not fit are cut, as the buffers hold them.
  (void)path_join(skip.paths[0], sizeof(skip.paths[0]), installDir, "updated");
  (void)path_join(skip.paths[1], sizeof(skip.paths[1]), installDir, "updates/0");
  // The installation's working folder holds what only its own runs may
  // use: a previous version kept for it, which a swapped-in copy must not
  // inherit.
  (void)path_join(skip.paths[2], sizeof(skip.paths[2]), installDir, "updating");
  return ensure_copy_recursive(installDir, context->applyToDir, &skip);
}

// The working names of the run lie under "updating" in the apply-to
// directory. RESULT_NAME_TOO_LONG (logged) when the longest of them would
// be cut: a cut name could be another file of the installation, which the
// run would overwrite or remove.
static int CheckWorkingNames(const RunContext *context) {
  char longest[kPathBufferSize];
  if (path_format(longest, sizeof(longest), "%s/updating/%s", context->applyToDir, kManifestFile))
    return RESULT_OK;
  RunLog::Instance().Write("DoUpdate: working names too long under: %s", context->applyToDir);
  return RESULT_NAME_TOO_LONG;
}

// Checks the run's working names, opens the archive, checks its signature
// and takes its identity into the run's journal. The archive stays open
// when the run ends before the manifest: the context, destroyed at
// process exit, closes it.
static int OpenUpdateArchive(RunContext *context) {
  int rv = CheckWorkingNames(context);
  if (rv != RESULT_OK) return rv;

  char archivePath[kPathBufferSize];
  // A path that does not fit is cut, as the buffer holds it.
  (void)path_join(archivePath, sizeof(archivePath), context->updateDir, "update.qar");
  rv = context->archive.Open(archivePath);
  // Nothing has changed yet: an archive that the trusted keys did not
  // sign goes no further.
  bool identified = false;
  if (rv == RESULT_OK) rv = CheckUpdateSignature(context, &identified);
  if (rv != RESULT_OK || identified) return rv;
  // Through the descriptor the check would read: the bytes that the
  // journal will name are those of the archive this run has open.
  if (!IdentifyArchive(context->archive.Descriptor(), &context->journal.archive)) {
    RunLog::Instance().Write("DoUpdate: failed to read the archive: %s, err: %d", archivePath,
                             errno);
    return RESULT_READ_FAILED;
  }
  return RESULT_OK;
}

// Makes the staged copy of a background update and applies the manifest
// to the open archive. *workingDirUsed is set once the run may have made
// its working directory, which goes when the outcome has been recorded.
static int ApplyUpdate(RunContext *context, bool *workingDirUsed) {
  int rv;
  // An update of the system itself is applied where it stands.
  if (context->isBackgroundUpdate && !context->isOsUpdate) {
    rv = MakeStagedCopy(context);
    // The copy is the base of the update: on the disk whole before the
    // update's own journal can stand for it.
    if (rv == RESULT_OK) rv = sync_tree(context->applyToDir);
    if (rv != RESULT_OK) return rv;
  }

  *workingDirUsed = true;
  rv = ApplyManifest(context);
  context->archive.Close();
  return rv;
}

// Removes the working directory, the run's journal with it. Only after the
// outcome is recorded: a journal found after a crash is how the next run
// knows what this one did. The store of a previous version stays, with the
// folder that holds it.
//
// Everything but the store goes first without a change of mode: a store
// that a revert could not drop whole ("previous.new") holds second names
// of the files it put back, and the removal of the whole folder would make
// each of them writable on the way. What is left then goes with the
// folder.
static void RemoveWorkingDir(const RunContext *context) {
  char workingDir[kPathBufferSize];
  // A path that does not fit is cut, as the buffer holds it.
  (void)path_join(workingDir, sizeof(workingDir), context->applyToDir, "updating");
  int rv;
  int dir = open_working_dir(context->applyToDir, RESULT_OK, &rv);
  if (dir >= 0) {
    RemoveWorkingFilesButStore(dir);
    close(dir);
  }
  if (!HasPreviousVersion(context->applyToDir)) (void)ensure_remove_recursive(workingDir);
}

// Opens and checks the archive, settles what an interrupted run left,
// then applies the update unless the interrupted run had already applied
// this very archive. The archive comes first: that the journal stands for
// it can be told only from its bytes, and only once its signature holds.
// Settling does not wait for the archive, though: whatever the archive
// turns out to be, the installation is made whole first.
static void RunUpdate(RunContext *context) {
  bool workingDirUsed = false;
  bool alreadyApplied = false;
  int archiveRv = OpenUpdateArchive(context);
  int rv = RESULT_OK;
  // A background update starts from an emptied directory: an interrupted
  // one is simply made again.
  if (!context->isBackgroundUpdate)
    rv = RecoverInterruptedRun(
        context, archiveRv == RESULT_OK ? &context->journal.archive : nullptr, &alreadyApplied);
  if (rv == RESULT_OK) rv = archiveRv;
  if (rv == RESULT_OK && alreadyApplied) {
    context->updateSucceeded = true;
    workingDirUsed = true;
  } else if (rv == RESULT_OK) {
    rv = ApplyUpdate(context, &workingDirUsed);
  }
  // A failed staged copy is of no use (the next background update makes
  // it afresh) and may be what filled the disk: it goes before the
  // outcome, so that the log and the status have room.
  if (rv != RESULT_OK && context->isBackgroundUpdate && !context->isOsUpdate) {
    RunLog::Instance().Write("DoUpdate: removing the staged copy of the failed update: %s",
                             context->applyToDir);
    (void)ensure_remove_recursive(context->applyToDir);
  }
  RecordOutcome(context, rv, context->isBackgroundUpdate ? "applied\n" : "succeeded\n");
  if (workingDirUsed) RemoveWorkingDir(context);
}

// Reverts an installation updated on trial to its previous version, or
// confirms the new one.
static void RunTrialRequest(RunContext *context) {
  int rv;
  if (context->isKeptTreeRequest)
    rv = context->isRevertRequest ? RunKeptRevert(context) : RunKeptConfirm(context);
  else
    rv = context->isRevertRequest ? RunRevert(context) : RunConfirm(context);
  RecordOutcome(context, rv, context->isRevertRequest ? "reverted\n" : "confirmed\n");
  // The installation's marker is how a run after a crash knows that the
  // exchange was made or the removal begun: it goes once the outcome is
  // recorded.
  if (context->isKeptTreeRequest)
    FinishKeptRequest(context);
  else
    RemoveWorkingDir(context);
}

// Swaps unless the swap that a crash interrupted, settled by main, was
// complete.
static void RunReplaceRequest(RunContext *context) {
  int rv = context->swapRecoveryResult;
  if (rv == RESULT_OK && context->swapCompleted)
    context->updateSucceeded = true;
  else if (rv == RESULT_OK)
    rv = PerformReplaceRequest(context);
  RecordReplaceOutcome(context, rv);
  RemoveSwapMarker(context);
}

void *DoUpdate(void *data) {
  RunContext *context = static_cast<RunContext *>(data);
  if (context->isReplaceRequest)
    RunReplaceRequest(context);
  else if (context->isRevertRequest || context->isConfirmRequest)
    RunTrialRequest(context);
  else
    RunUpdate(context);

  RunLog::Instance().Write("calling QuitProgressUI");
  QuitProgressUI(&context->progress);
  return nullptr;
}
