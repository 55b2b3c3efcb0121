// The updater's entry: reads the command line and the environment, picks
// the mode, takes the update's lock (one updater at a time on an update),
// opens the log, marks the update as under way, waits for the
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

#include "base/result_codes.h"
#include "base/run_log.h"
#include "driver/process_state.h"
#include "driver/status_file.h"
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
static void SetApplyToDir(const char *arg) {
  snprintf(applyToDir, sizeof(applyToDir), "%s", arg);
  size_t length = strlen(applyToDir);
  if (length > 0 && applyToDir[length - 1] == '/') applyToDir[length - 1] = '\0';
}

// Opens the log where the mode wants it. False when a replace request has
// no installation directory.
static bool OpenRunLog() {
  if (isReplaceRequest) {
    char installDir[kPathBufferSize];
    if (!GetInstallationDir(installDir)) return false;
    char logDir[kPathBufferSize];
    snprintf(logDir, sizeof(logDir), "%s/updated/updates", installDir);
    RunLog::Instance().Open(logDir, "last-update.log", "update.log", true);
  } else {
    RunLog::Instance().Open(updateDir, "update.log", nullptr, false);
  }
  return true;
}

// Makes the apply-to directory the working directory, creating it when
// needed. False when that cannot be done.
static bool EnterApplyToDir() {
  if (chdir(applyToDir) == 0) return true;
  if (mkdir(applyToDir, kNewDirectoryMode) != 0) return false;
  return chdir(applyToDir) == 0;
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
  programPath = argv[0];
  displayUsable = gtk_init_check(&argc, &argv);

  if (argc < 3) {
    fprintf(stderr,
            "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir "
            "callback-path args...]]\n");
    return 1;
  }

  updateDir = argv[kArgUpdateDir];
  SetApplyToDir(argv[kArgApplyToDir]);

  int waitPid = 0;
  if (argc > kArgWaitPid) {
    waitPid = atoi(argv[kArgWaitPid]);
    if (waitPid == -1)
      isBackgroundUpdate = true;
    else if (strstr(argv[kArgWaitPid], "/replace"))
      isReplaceRequest = true;
  }

  if (getenv("KORU_OS_UPDATE")) {
    isOsUpdate = true;
    putenv(kEmptyOsUpdate);
  }

  // Before anything is written: a second updater on the same update must
  // leave the running one's log, status and backups alone.
  int lockFd;
  if (TakeUpdateLock(updateDir, &lockFd) != RESULT_OK) return 1;

  if (!OpenRunLog()) {
    fprintf(stderr, "Could not get the installation directory\n");
    return 1;
  }

  if (!WriteStatusFile("applying")) {
    RunLog::Instance().Write("failed setting status to 'applying'");
    return 1;
  }

  if (isBackgroundUpdate) RunLog::Instance().Write("Performing a background update");
  if (isReplaceRequest) RunLog::Instance().Write("Performing a replace request");

  // Waiting works only for a child of ours; for others it returns at once.
  if (waitPid > 0) (void)waitpid(waitPid, nullptr, 0);

  // The staged copy always starts from an empty directory.
  if (isBackgroundUpdate) (void)ensure_remove_recursive(applyToDir);

  if (!isReplaceRequest && !EnterApplyToDir()) return 1;

  RunLog::Instance().Write("SOURCE DIRECTORY %s", updateDir);
  RunLog::Instance().Write("DESTINATION DIRECTORY %s", applyToDir);

  // Without a worker there is no window to show and no thread to join:
  // the run goes on as after a failed update.
  pthread_t worker;
  bool workerStarted = pthread_create(&worker, nullptr, DoUpdate, nullptr) == 0;
  if (workerStarted) {
    if (!isBackgroundUpdate && !isReplaceRequest) (void)RunProgressWindow();
    pthread_join(worker, nullptr);
  }

  if (argc < kArgCountWithCallback) {
    RunLog::Instance().Close();
    return updateSucceeded ? 0 : 1;
  }

  StartCallback(argv);
  return updateSucceeded ? 0 : 1;
}
