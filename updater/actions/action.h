// One instruction of an update, and the list that runs the instructions
// through their three passes: prepare all, execute all, finish all with
// the overall result.
#pragma once

#include <cstdint>

#include "base/run_log.h"

struct RunContext;
struct RunJournal;
struct AheadWork;

// What the run's workers made ahead for one action: its new file, kept in
// the working folder as "updating/<number>.new" until the execute pass
// moves it into place, the outcome, and the log lines of the making,
// which belong in the log where the action executes.
struct AheadFile {
  // -1: the action makes its file in place, as it executes.
  int32_t number = -1;
  // Its share of the making's progress: the stored bytes it reads, at
  // least 1.
  int64_t weight = 0;
  // The making ran (it is not run once an earlier one has failed).
  bool made = false;
  int result = 0;
  RunLogCapture log;
};

class Action {
 public:
  // The action works in the run of the context, which outlives it.
  explicit Action(RunContext *context) : context(context) {}
  virtual ~Action() { FreeRunLogCapture(&ahead.log); }
  // Reads the action's quoted arguments from the rest of its line (may be
  // null), keeping pointers into the manifest text. 0, RESULT_BAD_MANIFEST,
  // or RESULT_NAME_TOO_LONG for a path whose backup name would not fit.
  virtual int ParseLine(char *line) = 0;
  // Checks and preparations made before anything in the installation
  // changes; a failure stops the run with nothing changed. Among the
  // checks: no symbolic link on the action's paths leads out of the
  // working directory (RESULT_PATH_OUTSIDE).
  virtual int Prepare() = 0;
  // Notes in the run's journal, after Prepare and before anything changes,
  // every path that Execute and Finish may change. A skipped action notes
  // nothing.
  virtual void NoteChanges(RunJournal *journal) = 0;
  // Performs the change, keeping what is needed to undo it.
  virtual int Execute() = 0;
  // Commits (status 0) or undoes (any other status) what Execute did.
  virtual void Finish(int status) = 0;
  // The path whose new file the action can make ahead of the execute
  // pass, from the archive and the installation as they stand before any
  // change; null when it makes nothing ahead (the default).
  virtual const char *AheadTarget() const { return nullptr; }
  // Makes the new file ahead, on a worker thread: only the action's own
  // members and its working file are touched. 0, or the failure that
  // Execute reports in its turn.
  virtual int MakeAhead(AheadWork *) { return 0; }
  // The path whose backup the action keeps; null when it keeps none.
  virtual const char *BackupTarget() const { return nullptr; }
  // True when the finish of a successful run touches nothing but the
  // backup of BackupTarget(): it may then run on a worker beside others,
  // as long as no other action of the run backs up the same path. Such a
  // finish comes in two parts: its line for the log, written in list
  // order on the run's thread, and the deletion, which a worker makes.
  virtual bool FinishesAlone() const { return false; }
  virtual void WriteFinishLine() {}
  virtual void FinishAlone() {}

  // Weight of the action in the execute band of the progress bar; a
  // Prepare that decides to skip its action sets it to 0.
  int32_t progressCost = 1;
  AheadFile ahead;
  Action *next = nullptr;
  RunContext *context;
};

// A value of a band of the progress bar: done of total, through a band of
// the width from start, in 32-bit floating point, both integers converted
// first, then divided, multiplied and offset in that order.
float BandValue(int32_t done, int32_t total, float width, float start);

class ActionList {
 public:
  // The list belongs to the run of the context, which outlives it and
  // receives its progress.
  explicit ActionList(RunContext *context) : context(context) {}
  ActionList(const ActionList &) = delete;
  ActionList &operator=(const ActionList &) = delete;
  // Destroys every action of the list, then the precomplete text.
  ~ActionList();

  void Append(Action *action);
  // Prepares each action in order; the first failure is returned at once.
  // An empty list is RESULT_NO_DATA. Progress 0 to 20 by count.
  int PrepareAll();
  // Notes every action's changes in the journal, in list order.
  void NoteAllChanges(RunJournal *journal);
  // Executes each action in order; the first failure is returned at once.
  // Progress 20 to 95 by cost.
  int ExecuteAll();
  // Finishes every action with the status. True when the update
  // succeeded (the status is 0). Progress 95 to 100 by count.
  bool FinishAll(int status);

  Action *first = nullptr;
  Action *last = nullptr;
  int32_t count = 0;
  // The precomplete file's text, which its actions point into; owned.
  char *precompleteText = nullptr;
  RunContext *context;
};
