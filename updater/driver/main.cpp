// The updater's entry: reads the command line and the environment, picks
// the mode, takes the run's locks (one updater at a time on an
// installation), opens the log, marks the update as under way, waits for the
// application, runs the update on a worker thread, and then exits or
// starts the application's callback.
//
// updater update-dir apply-to-dir [wait-pid [callback-working-dir callback-path args...]]
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/run_context.h"
#include "base/path_join.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "base/worker_pool.h"
#include "driver/installation_dir.h"
#include "driver/kept_installation.h"
#include "driver/replace_request.h"
#include "driver/status_file.h"
#include "driver/trusted_keys.h"
#include "driver/update_lock.h"
#include "driver/update_run.h"
#include "fileops/file_helpers.h"
#include "progress/progress_window.h"

// Argument positions after the program name (and GTK's own options).
enum {
  kArgUpdateDir = 1,
  kArgApplyToDir = 2,
  kArgWaitPid = 3,
  kArgCallbackWorkingDir = 4,
  kArgCallbackPath = 5,
  kArgCountWithCallback = 6,
};

// Entries put into the environment; putenv keeps the very buffers.
static char kEmptyOsUpdate[] = "KORU_OS_UPDATE=";
static char kEmptyNoEmRestart[] = "NO_EM_RESTART=";
static char kLaunchedChild[] = "KORU_LAUNCHED_CHILD=1";

// Copies the apply-to directory, cut to 1023 bytes, without one trailing "/".
static void SetApplyToDir(RunContext *context, const char *arg) {
  char *dir = context->applyToDir;
  snprintf(dir, sizeof(context->applyToDir), "%s", arg);
  size_t length = strlen(dir);
  if (length > 0 && dir[length - 1] == '/') dir[length - 1] = '\0';
}

// Opens the log where the mode wants it. False when a replace request has
// no installation directory.
static bool OpenRunLog(const RunContext *context) {
  if (context->isReplaceRequest) {
    char installDir[kPathBufferSize];
    if (!GetInstallationDir(context, installDir)) return false;
    // The log lies in the staged copy, reached from the installation
    // without following a link planted at "updated" or "updates".
    RunLog::Instance().OpenBelow(installDir, "updated/updates", "last-update.log", "update.log",
                                 true);
  } else if (context->isKeptTreeRequest) {
    // The log lies in the tree that is the installation once the request
    // is done: the kept tree for a revert whose exchange is still to come.
    char installDir[kPathBufferSize];
    char keptDir[kPathBufferSize];
    if (!GetInstallationDir(context, installDir) ||
        !path_format(keptDir, sizeof(keptDir), "%s.bak", installDir))
      return false;
    // Only a kept tree that passes its check is written into.
    bool toKept = context->isRevertRequest && !HoldsInterruptedKeptRequest(installDir) &&
                  HasKeptMarker(keptDir, installDir);
    RunLog::Instance().OpenBelow(toKept ? keptDir : installDir, "updates", "last-update.log",
                                 "update.log", true);
  } else {
    RunLog::Instance().Open(context->updateDir, "update.log", nullptr, false);
  }
  return true;
}

// Makes the apply-to directory the working directory, creating it when
// needed. False when that cannot be done.
static bool EnterApplyToDir(const char *applyToDir) {
  if (chdir(applyToDir) == 0) return true;
  if (mkdir(applyToDir, kNewDirectoryMode) != 0) {
    RunLog::Instance().Write("EnterApplyToDir: failed to create the directory: %s, err: %d",
                             applyToDir, errno);
    return false;
  }
  if (chdir(applyToDir) == 0) return true;
  RunLog::Instance().Write("EnterApplyToDir: failed to enter the directory: %s, err: %d",
                           applyToDir, errno);
  return false;
}

// Starts the callback with the tail of the arguments; returns only when
// the callback could not be executed.
static void StartCallback(char **argv) {
  putenv(kEmptyNoEmRestart);
  putenv(kLaunchedChild);
  if (chdir(argv[kArgCallbackWorkingDir]) != 0) RunLog::Instance().Write("Warning: chdir failed");
  RunLog::Instance().Close();
  execv(argv[kArgCallbackPath], argv + kArgCallbackPath);
}

int main(int argc, char **argv) {
  // The run's context lasts until the process exits; its destruction,
  // registered for process exit, closes the archive after an early exit
  // too.
  static RunContext context;
  // The program's path as invoked: the progress window's files lie beside
  // it.
  const char *programPath = argv[0];
  bool displayUsable = gtk_init_check(&argc, &argv);

  if (argc < 3) {
    fprintf(stderr,
            "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir "
            "callback-path args...]]\n");
    return 1;
  }

  context.updateDir = argv[kArgUpdateDir];
  SetApplyToDir(&context, argv[kArgApplyToDir]);

  int waitPid = 0;
  if (argc > kArgWaitPid) {
    waitPid = atoi(argv[kArgWaitPid]);
    if (waitPid == -1)
      context.isBackgroundUpdate = true;
    else if (strstr(argv[kArgWaitPid], "/replace"))
      context.isReplaceRequest = true;
    else if (strstr(argv[kArgWaitPid], "/revert"))
      context.isRevertRequest = true;
    else if (strstr(argv[kArgWaitPid], "/confirm"))
      context.isConfirmRequest = true;
  }
  // A revert or confirm of a replace request kept on trial is told from
  // the in-place form by its apply-to directory.
  context.isKeptTreeRequest = IsKeptTreeRequest(&context);
  // An update of the installation itself keeps what it replaced; a
  // replace request keeps the installation it parks.
  const char *keep = getenv("UPDATER_KEEP_PREVIOUS");
  context.keepPrevious = keep && strcmp(keep, "1") == 0 && waitPid != -1 &&
                         !context.isRevertRequest && !context.isConfirmRequest;

  if (getenv("KORU_OS_UPDATE")) {
    context.isOsUpdate = true;
    putenv(kEmptyOsUpdate);
  }

  // Before anything is settled or written: a second updater on the same
  // update or the same installation must leave the running one's log,
  // status, journal and trees alone.
  if (TakeUpdateLocks(&context) != RESULT_OK) return 1;

  if (!OpenRunLog(&context)) {
    fprintf(stderr, "Could not get the installation directory\n");
    return 1;
  }

  // The update directory may lie inside the installation: an interrupted
  // swap is settled before the status file's folders are made, which could
  // otherwise stand in the installation's place.
  if (context.isReplaceRequest)
    context.swapRecoveryResult = RecoverInterruptedSwap(&context, &context.swapCompleted);

  if (!WriteStatusFile(context.updateDir, "applying")) {
    RunLog::Instance().Write("failed setting status to 'applying'");
    return 1;
  }

  if (context.isBackgroundUpdate) RunLog::Instance().Write("Performing a background update");
  if (context.isReplaceRequest) RunLog::Instance().Write("Performing a replace request");
  if (context.isRevertRequest) RunLog::Instance().Write("Performing a revert request");
  if (context.isConfirmRequest) RunLog::Instance().Write("Performing a confirm request");
  if (context.keepPrevious)
    RunLog::Instance().Write("Updating on trial: the previous version is kept");

  // Waiting works only for a child of ours; for others it returns at once.
  if (waitPid > 0) (void)waitpid(waitPid, nullptr, 0);

  // The staged copy always starts from an empty directory.
  if (context.isBackgroundUpdate) (void)ensure_remove_recursive(context.applyToDir);

  // A replace request and the requests on its kept tree work on the
  // installation's parent, never in a staged copy they would make.
  if (!context.isReplaceRequest && !context.isKeptTreeRequest &&
      !EnterApplyToDir(context.applyToDir))
    return 1;

  RunLog::Instance().Write("SOURCE DIRECTORY %s", context.updateDir);
  RunLog::Instance().Write("DESTINATION DIRECTORY %s", context.applyToDir);
  context.trustedKeys = TrustedKeys(&context.trustedKeyCount);
  context.workerCount = ConfiguredWorkerCount();
  // Every log says whether this program checks signatures at all.
  if (context.trustedKeyCount > 0)
    RunLog::Instance().Write("SIGNATURE CHECK on: %d trusted keys", context.trustedKeyCount);
  else
    RunLog::Instance().Write("SIGNATURE CHECK off");

  // Without a worker there is no window to show and no thread to join:
  // the run goes on as after a failed update.
  pthread_t worker;
  bool workerStarted = pthread_create(&worker, nullptr, DoUpdate, &context) == 0;
  if (workerStarted) {
    if (!context.isBackgroundUpdate && !context.isReplaceRequest && !context.isRevertRequest &&
        !context.isConfirmRequest)
      (void)RunProgressWindow(&context.progress, programPath, displayUsable);
    pthread_join(worker, nullptr);
  }

  if (argc < kArgCountWithCallback) {
    RunLog::Instance().Close();
    return context.updateSucceeded ? 0 : 1;
  }

  StartCallback(argv);
  return context.updateSucceeded ? 0 : 1;
}
