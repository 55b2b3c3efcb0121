#include "driver/replace_request.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "driver/installation_dir.h"
#include "driver/status_file.h"
#include "fileops/file_helpers.h"

// Put into the environment by the fallback; putenv keeps the buffer.
static char kEmptyProcessUpdates[] = "KORU_PROCESS_UPDATES=";

// Moves the staged copy into the installation's place. Only a directory
// may take that place: a file of the copy's name would otherwise replace
// the installation, which the swap then deletes.
static int MoveStagedCopyIn(const char *newDir, char *sourceDir) {
  struct stat st;
  if (stat(newDir, &st) == 0 && !S_ISDIR(st.st_mode)) return RESULT_UNEXPECTED_FILE;
  return rename_file(newDir, sourceDir, true);
}

int PerformReplaceRequest(RunContext *context) {
  char sourceDir[kPathBufferSize];
  if (!GetInstallationDir(context, sourceDir)) return RESULT_NO_INSTALL_DIR;

  char tmpDir[kPathBufferSize];
  char newDir[kPathBufferSize];
  // Paths that do not fit are cut, as the buffers hold them.
  (void)path_format(tmpDir, sizeof(tmpDir), "%s.bak", sourceDir);
  (void)path_format(newDir, sizeof(newDir), "%s.bak/updated", sourceDir);

  // A leftover of an earlier run.
  (void)ensure_remove_recursive(tmpDir);

  RunLog &log = RunLog::Instance();
  log.Write("Begin moving sourceDir (%s) to tmpDir (%s)", sourceDir, tmpDir);
  int rv = rename_file(sourceDir, tmpDir, true);
  if (rv != RESULT_OK) {
    log.Write("Moving sourceDir to tmpDir failed, err: %d", rv);
    return rv;
  }

  log.Write("Begin moving newDir (%s) to sourceDir (%s)", newDir, sourceDir);
  rv = MoveStagedCopyIn(newDir, sourceDir);
  if (rv != RESULT_OK) {
    log.Write("Moving newDir to sourceDir failed, err: %d", rv);
    log.Write("Now, try to move tmpDir back to sourceDir");
    // Whatever a partial move left in the installation's place.
    (void)ensure_remove_recursive(sourceDir);
    int back = rename_file(tmpDir, sourceDir, true);
    if (back != RESULT_OK) log.Write("Moving tmpDir back to sourceDir failed, err: %d", back);
    return rv;
  }

  log.Write("Now, remove the tmpDir");
  int removed = ensure_remove_recursive(tmpDir);
  if (removed != 0) log.Write("Removing tmpDir failed, err: %d", removed);

  context->updateSucceeded = true;
  return RESULT_OK;
}

void RecordReplaceOutcome(const RunContext *context, int rv) {
  RunLog &log = RunLog::Instance();
  if (rv == RESULT_OK) {
    log.Write("succeeded");
    (void)WriteStatusFile(context->updateDir, "succeeded\n");
    return;
  }

  char installDir[kPathBufferSize];
  if (getenv("KORU_NO_REPLACE_FALLBACK") || !GetInstallationDir(context, installDir)) {
    log.Write("failed: %d", rv);
    char status[32];
    snprintf(status, sizeof(status), "failed: %d\n", rv);
    (void)WriteStatusFile(context->updateDir, status);
    return;
  }

  // Fall back: throw the staged copy away and let the application process
  // its updates again.
  char updatedDir[kPathBufferSize];
  // A path that does not fit is cut, as the buffer holds it.
  (void)path_join(updatedDir, sizeof(updatedDir), installDir, "updated");
  (void)ensure_remove_recursive(updatedDir);
  (void)WriteStatusFile(context->updateDir, "pending");
  putenv(kEmptyProcessUpdates);
}
