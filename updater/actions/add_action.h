// "add": put the archive item of a path at the same path, keeping what
// stood there as a backup. "add-if": the same, only when a condition path
// exists at Prepare.
#pragma once

#include <sys/types.h>

#include "actions/action.h"
#include "actions/conditional_action.h"

class AddAction : public Action {
 public:
  using Action::Action;
  int ParseLine(char *line) override;
  int Prepare() override;
  void NoteChanges(RunJournal *journal) override;
  int Execute() override;
  void Finish(int status) override;
  const char *AheadTarget() const override { return targetPath; }
  const char *BackupTarget() const override { return targetPath; }
  // Extracts the archive item into the working file.
  int MakeAhead(AheadWork *work) override;
  // True when targetPath may still hold the file that Execute wrote.
  bool HoldsWrittenFile() const;
  // The word of the action's log lines ("PREPARE ADD <path>").
  virtual const char *Keyword() const { return "ADD"; }
  // Makes the new file at targetPath, where nothing stands: the archive
  // item of that name, moved in when it was made ahead, else extracted
  // there. Anything there meanwhile makes it fail.
  virtual int MakeNewFile();

  // Relative path of the file and name of its archive item (points into
  // the manifest text).
  char *targetPath = nullptr;
  // Set when this action's extraction succeeded.
  bool extracted = false;
  // Set when nothing stood at the path before Execute, so that whatever
  // Execute left there is new and goes when the update fails.
  bool createdNew = false;
  // The file that Execute wrote, when its identity could be read: a failed
  // update removes the path only while it still holds that file (another
  // action, such as a precomplete removal of the same path, may have put
  // the old file back first).
  bool writtenKnown = false;
  bool writtenExists = false;
  dev_t writtenDevice = 0;
  ino_t writtenInode = 0;
};

// Removes the empty directories above the path that the run created,
// deepest first; stops at the first that stays.
void RemoveCreatedParents(const RunContext *context, const char *path);

class AddIfAction : public ConditionalAction<AddAction> {
 public:
  using ConditionalAction::ConditionalAction;
};
