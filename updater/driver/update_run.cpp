#include "driver/update_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "actions/action.h"
#include "actions/manifest.h"
#include "archive/archive_reader.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "driver/process_state.h"
#include "driver/replace_request.h"
#include "driver/status_file.h"
#include "fileops/file_helpers.h"
#include "fileops/recursive_copy.h"
#include "fileops/working_dir.h"

std::atomic<float> progressPercent{0.0f};
std::atomic<int32_t> quitRequested{0};

void SetProgressPercent(float percent) {
  progressPercent.store(percent, std::memory_order_relaxed);
}

void QuitProgressUI() { quitRequested.store(1, std::memory_order_relaxed); }

// The extracted manifest's name in the working directory.
static const char kManifestFile[] = "update.manifest";

// Extracts the manifest item, under either of its names, into a new file
// in the working directory open at workingDir. Whatever stands at the
// file's name (a leftover, a link) is removed first, and so is what a
// failed first attempt left.
static int ExtractManifest(int workingDir) {
  (void)unlinkat(workingDir, kManifestFile, 0);
  int rv = archiveReader.ExtractNewFile("updatev2.manifest", workingDir, kManifestFile);
  if (rv == RESULT_OK) return rv;
  (void)unlinkat(workingDir, kManifestFile, 0);
  return archiveReader.ExtractNewFile("update.manifest", workingDir, kManifestFile);
}

// Extracts the manifest into the working directory, reads it and runs the
// action list built from it. The archive is open.
static int ApplyManifest() {
  char manifestPath[kPathBufferSize];
  snprintf(manifestPath, sizeof(manifestPath), "%s/updating/%s", applyToDir, kManifestFile);
  // A failure here shows up when the working directory is opened.
  (void)ensure_parent_dir(manifestPath);

  int rv;
  int workingDir = open_working_dir(RESULT_WRITE_FAILED, &rv);
  if (workingDir >= 0) {
    rv = ExtractManifest(workingDir);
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
    ActionList list;
    rv = BuildActionList(manifest, &list);
    if (rv == RESULT_OK) rv = list.PrepareAll();
    if (rv == RESULT_OK) {
      rv = list.ExecuteAll();
      list.FinishAll(rv);
    }
  }  // the actions point into the manifest text: they go first
  free(manifest);
  return rv;
}

// Writes the outcome of the run to the log and the status file.
static void RecordOutcome(int rv) {
  if (rv != RESULT_OK) {
    RunLog::Instance().Write("failed: %d", rv);
    char status[32];
    snprintf(status, sizeof(status), "failed: %d\n", rv);
    (void)WriteStatusFile(status);
    return;
  }
  RunLog::Instance().Write("succeeded");
  (void)WriteStatusFile(isBackgroundUpdate ? "applied\n" : "succeeded\n");
}

// Copies the installation into the apply-to directory (its "updated"
// directory), leaving out the copy itself and the pending update.
static int MakeStagedCopy() {
  char installDir[kPathBufferSize];
  if (!GetInstallationDir(installDir)) return RESULT_NO_INSTALL_DIR;

  CopySkipList skip;
  snprintf(skip.paths[0], sizeof(skip.paths[0]), "%s/%s", installDir, "updated");
  snprintf(skip.paths[1], sizeof(skip.paths[1]), "%s/%s", installDir, "updates/0");
  return ensure_copy_recursive(installDir, applyToDir, &skip);
}

// The working names of the run lie under "updating" in the apply-to
// directory. RESULT_NAME_TOO_LONG (logged) when the longest of them would
// be cut: a cut name could be another file of the installation, which the
// run would overwrite or remove.
static int CheckWorkingNames() {
  char longest[kPathBufferSize];
  if (path_format(longest, sizeof(longest), "%s/updating/%s", applyToDir, kManifestFile))
    return RESULT_OK;
  RunLog::Instance().Write("DoUpdate: working names too long under: %s", applyToDir);
  return RESULT_NAME_TOO_LONG;
}

// Opens the archive, makes the staged copy of a background update and
// applies the manifest. The archive stays open when the run ends before
// the manifest: the reader's exit handler closes it.
static int ApplyUpdate() {
  int rv = CheckWorkingNames();
  if (rv != RESULT_OK) return rv;

  char archivePath[kPathBufferSize];
  snprintf(archivePath, sizeof(archivePath), "%s/update.qar", updateDir);
  rv = archiveReader.Open(archivePath);
  if (rv != RESULT_OK) return rv;

  // An update of the system itself is applied where it stands.
  if (isBackgroundUpdate && !isOsUpdate) {
    rv = MakeStagedCopy();
    if (rv != RESULT_OK) return rv;
  }

  rv = ApplyManifest();

  archiveReader.Close();
  char workingDir[kPathBufferSize];
  snprintf(workingDir, sizeof(workingDir), "%s/updating", applyToDir);
  (void)ensure_remove_recursive(workingDir);
  return rv;
}

void *DoUpdate(void *) {
  if (isReplaceRequest)
    RecordReplaceOutcome(PerformReplaceRequest());
  else
    RecordOutcome(ApplyUpdate());

  RunLog::Instance().Write("calling QuitProgressUI");
  QuitProgressUI();
  return nullptr;
}
