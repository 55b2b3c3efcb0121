#include "driver/update_run.h"

#include <cstdio>
#include <cstdlib>

#include "actions/action.h"
#include "actions/manifest.h"
#include "archive/archive_reader.h"
#include "driver/process_state.h"
#include "driver/result_codes.h"
#include "driver/run_log.h"
#include "driver/status_file.h"
#include "fileops/file_helpers.h"

std::atomic<float> progressPercent{0.0f};
std::atomic<int32_t> quitRequested{0};

void SetProgressPercent(float percent) { progressPercent.store(percent, std::memory_order_relaxed); }

void QuitProgressUI() { quitRequested.store(1, std::memory_order_relaxed); }

// Extracts the manifest into the working directory, reads it and runs the
// action list built from it. The archive is open.
static int ApplyManifest() {
  char manifestPath[kPathBufferSize];
  snprintf(manifestPath, sizeof(manifestPath), "%s/updating/update.manifest", applyToDir);
  // A failure here shows up as a failed extraction.
  (void)ensure_parent_dir(manifestPath);

  int rv = archiveReader.ExtractFile("updatev2.manifest", manifestPath);
  if (rv != RESULT_OK) rv = archiveReader.ExtractFile("update.manifest", manifestPath);
  if (rv != RESULT_OK) {
    RunLog::Instance().Write("DoUpdate: error extracting manifest file");
    return rv;
  }

  char *manifest = GetManifestContents(manifestPath);
  (void)remove(manifestPath);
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

void *DoUpdate(void *) {
  char archivePath[kPathBufferSize];
  snprintf(archivePath, sizeof(archivePath), "%s/update.qar", updateDir);

  int rv = archiveReader.Open(archivePath);
  if (rv == RESULT_OK) {
    rv = ApplyManifest();

    archiveReader.Close();
    char workingDir[kPathBufferSize];
    snprintf(workingDir, sizeof(workingDir), "%s/updating", applyToDir);
    (void)ensure_remove_recursive(workingDir);
  }

  RecordOutcome(rv);
  RunLog::Instance().Write("calling QuitProgressUI");
  QuitProgressUI();
  return nullptr;
}
