// The journal's place in an update run: written after the prepare pass,
// before anything in the installation changes; committed once every change
// of the execute pass is on the disk; the directories synced again after
// the finish pass. The run's working directory is the apply-to directory.
#pragma once

class ActionList;
struct RunContext;

// Notes the list's changes in the run's journal, clears stale backups of
// the noted paths, and writes the journal durably. 0, or
// RESULT_WRITE_FAILED (logged).
int BeginJournal(RunContext *context, ActionList *list);

// Makes every change of the execute pass durable (the file data of the
// apply-to directory's file system, then each changed directory), then
// commits the journal. 0, or RESULT_WRITE_FAILED (logged): the update
// must then be undone.
int CommitRun(const RunContext *context);

// Runs the prepared list's passes under the journal: prepares every
// action, writes the journal, executes, commits once every change is on
// the disk (a trial update then keeps the previous version), finishes
// every action with the outcome and syncs what the finish pass changed.
// The run's outcome goes to context->updateSucceeded. 0, or the first
// failure's code (the changes then undone).
int RunJournaledPasses(RunContext *context, ActionList *list);

// Syncs the directories that the finish pass changed. Failures are only
// logged: the outcome is settled, and a run after a crash settles it again.
void SyncFinishedRun(const RunContext *context);
