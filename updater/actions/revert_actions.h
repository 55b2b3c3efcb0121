// The actions of a revert: the previous version's store turned into an
// action list that runs through the same passes, journal and rollback as
// an update. A folder the update removed is made again first (the
// shallowest first, with its mode), then every file and link that stood
// before is put back in place of what stands now, then the files the
// update added are removed, then the folders it made (the deepest first).
// A failed revert leaves the store as it was: a file is put back as a
// second name of the stored file, never by moving it.
#pragma once

#include <sys/types.h>

#include "actions/action.h"
#include "actions/add_action.h"

struct PreviousEntry;
struct PreviousVersion;

// Puts back a file (a second name of its stored file) or a link that
// stood at the path before the update, keeping what stands there now as a
// backup until the revert's outcome is known.
class RestoreAction : public AddAction {
 public:
  RestoreAction(RunContext *context, int storeDir, const PreviousEntry *entry);
  int ParseLine(char *line) override;
  int Prepare() override;
  const char *Keyword() const override { return "RESTORE"; }
  int MakeNewFile() override;
  // The old file is linked back from the store, never made ahead.
  const char *AheadTarget() const override { return nullptr; }

  int storeDir;  // the store's folder, open for the whole revert
  const PreviousEntry *entry;
};

// Makes again a folder that the update removed, with its mode; a failed
// revert takes it away again.
class RemakeDirAction : public Action {
 public:
  RemakeDirAction(RunContext *context, const PreviousEntry *entry);
  int ParseLine(char *line) override;
  int Prepare() override;
  void NoteChanges(RunJournal *journal) override;
  int Execute() override;
  void Finish(int status) override;

  const PreviousEntry *entry;
  bool made = false;
};

// Appends the revert of the store (open at storeDir, which stays open
// while the list lives) to the list. The actions point into the store,
// which outlives the list.
void BuildRevertList(const PreviousVersion *store, int storeDir, ActionList *list);
