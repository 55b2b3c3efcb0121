// The state of one update run, made by main before the worker starts and
// handed to the run, the action list and every action: where the update
// comes from and goes to, the mode, the open archive, the numbering of the
// patch files, the folders the run made, the run's journal and the
// progress channel to the window. Only the progress channel is touched by both threads while both
// run; everything else is set before the worker starts, then belongs to it.
#pragma once

#include <cstdint>

#include "actions/run_journal.h"
#include "archive/archive_reader.h"
#include "archive/archive_signing.h"
#include "base/limits.h"
#include "base/progress_channel.h"
#include "fileops/path_beneath.h"

// One folder that an add action of the run created.
struct CreatedDir {
  char *path;
  CreatedDir *next;
};

struct RunContext {
  RunContext() = default;
  RunContext(const RunContext &) = delete;
  RunContext &operator=(const RunContext &) = delete;
  // Frees the list of created folders; the reader closes its archive.
  ~RunContext();

  // Directory of the update archive, the status file and (outside replace
  // requests) the log: the first argument itself, not copied.
  const char *updateDir = nullptr;
  // The second argument, cut to 1023 bytes, one trailing "/" removed.
  char applyToDir[kPathBufferSize] = "";
  bool isBackgroundUpdate = false;
  bool isReplaceRequest = false;
  bool isOsUpdate = false;
  // A revert ("N/revert") or confirm ("N/confirm") request on an
  // installation updated on trial.
  bool isRevertRequest = false;
  bool isConfirmRequest = false;
  // A revert or confirm of a replace request kept on trial: the apply-to
  // directory is "<inst>/updated" and the previous installation is kept
  // at "<inst>.bak".
  bool isKeptTreeRequest = false;
  // An in-place update that keeps the previous version once it succeeds,
  // or a replace request that keeps the parked installation
  // (UPDATER_KEEP_PREVIOUS=1).
  bool keepPrevious = false;
  // How many workers make new files ahead (1: on the run's own thread).
  int workerCount = 1;
  // The working folder, open from the making of files ahead to the end of
  // the run's passes, so that each made file is moved in through it; -1
  // while none is open.
  int aheadDir = -1;
  // What the prepare pass found of the folders its actions met last: one
  // found inside the working directory, one found writable. Set only
  // while the pass runs, since nothing in the installation changes then,
  // so that the many paths of one folder, met one after another, are
  // checked once.
  FolderMemo *beneathMemo = nullptr;
  FolderMemo *writableMemo = nullptr;
  // The outcome, written by the worker and read by the main thread after
  // the join.
  bool updateSucceeded = false;

  // The run's one update archive.
  ArchiveReader archive;
  // Number of the next patch file; patch files are numbered in the order
  // their actions are prepared.
  int32_t patchCounter = 0;
  // Folders that the add actions of the run created, newest first, so that
  // a failed update can take each away again once it is empty.
  CreatedDir *createdDirs = nullptr;
  // What the run is about to change, written before the execute pass.
  RunJournal journal;
  // A replace request's settling of a swap that a crash interrupted, made
  // by main before the status file is written (the update directory may
  // lie inside the installation): its result, and whether that swap was
  // complete.
  int swapRecoveryResult = 0;
  bool swapCompleted = false;
  // The public keys compiled into the program; an archive must carry a
  // valid signature by one of them. None: signatures are not checked.
  const PublicKey *trustedKeys = nullptr;
  int trustedKeyCount = 0;

  ProgressChannel progress;
};

// Notes a folder that the run created; a copy of the path is kept. Without
// memory the folder is simply not noted (it then stays after a failure).
void NoteCreatedDir(RunContext *context, const char *dir);
// True when the run created the folder.
bool WasCreatedDir(const RunContext *context, const char *dir);
// Forgets every noted folder, freeing the list; done when the run ends.
void ForgetCreatedDirs(RunContext *context);
