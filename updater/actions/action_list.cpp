#include <cstdlib>

#include "actions/action.h"
#include "actions/finish_on_workers.h"
#include "actions/make_ahead.h"
#include "actions/run_context.h"
#include "actions/run_journal.h"
#include "base/result_codes.h"
#include "base/run_log.h"
#include "fileops/path_beneath.h"

ActionList::~ActionList() {
  Action *action = first;
  while (action) {
    Action *next = action->next;
    delete action;
    action = next;
  }
  free(precompleteText);
}

void ActionList::Append(Action *action) {
  if (last)
    last->next = action;
  else
    first = action;
  last = action;
  ++count;
}

// Progress values are computed in 32-bit floating point, converting both
// integers first, then dividing, multiplying and offsetting in that order.
float BandValue(int32_t done, int32_t total, float width, float start) {
  return static_cast<float>(done) / static_cast<float>(total) * width + start;
}

int ActionList::PrepareAll() {
  if (count == 0) {
    RunLog::Instance().Write("empty action list");
    return RESULT_NO_DATA;
  }
  // Nothing in the installation changes while the actions prepare.
  FolderMemo beneath, writable;
  context->beneathMemo = &beneath;
  context->writableMemo = &writable;
  int rv = RESULT_OK;
  int32_t i = 0;
  for (Action *action = first; action && rv == RESULT_OK; action = action->next) {
    rv = action->Prepare();
    if (rv == RESULT_OK) SetProgressPercent(&context->progress, BandValue(++i, count, 20.0f, 0.0f));
  }
  context->beneathMemo = nullptr;
  context->writableMemo = nullptr;
  return rv;
}

void ActionList::NoteAllChanges(RunJournal *journal) {
  // Nothing changes on the disk while the changes are noted.
  FolderMemo memo;
  journal->folderMemo = &memo;
  for (Action *action = first; action; action = action->next) {
    action->NoteChanges(journal);
    // A file made ahead lies in the working folder until it is moved.
    if (action->ahead.number >= 0) {
      char path[32];
      AheadFilePath(action->ahead.number, path);
      JournalNote(journal, kJournalMadeAhead, path);
    }
  }
  journal->folderMemo = nullptr;
}

int ActionList::ExecuteAll() {
  int32_t totalCost = 0;
  for (Action *action = first; action; action = action->next) totalCost += action->progressCost;

  // What was made ahead has had its share of the band already.
  int32_t doneCost = 0;
  for (Action *action = first; action; action = action->next)
    if (action->ahead.number >= 0) doneCost += action->progressCost;
  for (Action *action = first; action; action = action->next) {
    bool madeAhead = action->ahead.number >= 0;
    int rv = action->Execute();
    if (rv != RESULT_OK) {
      RunLog::Instance().Write("### execution failed");
      return rv;
    }
    if (!madeAhead) doneCost += action->progressCost;
    // With every action skipped there is nothing to weigh: the band is
    // simply complete.
    SetProgressPercent(&context->progress,
                       totalCost > 0 ? BandValue(doneCost, totalCost, 75.0f, 20.0f) : 95.0f);
  }
  return RESULT_OK;
}

bool ActionList::FinishAll(int status) {
  // The deletions of a successful run's backups go on several workers.
  if (status == RESULT_OK && context->workerCount > 1 && FinishOnWorkers(this)) return true;
  int32_t i = 0;
  for (Action *action = first; action; action = action->next) {
    action->Finish(status);
    SetProgressPercent(&context->progress, BandValue(++i, count, 5.0f, 95.0f));
  }
  return status == RESULT_OK;
}
