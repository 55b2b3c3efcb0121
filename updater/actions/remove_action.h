// "remove": take a file out of the installation, keeping it at its backup
// name until the update's outcome is known. "rmdir": remove an empty
// directory once the update has succeeded. "rmrfdir": a whole tree, as one
// removal per file and directory, each directory after its contents.
#pragma once

#include "actions/action.h"

class RemoveFileAction : public Action {
 public:
  using Action::Action;
  ~RemoveFileAction() override;
  int ParseLine(char *line) override;
  int Prepare() override;
  void NoteChanges(RunJournal *journal) override;
  int Execute() override;
  void Finish(int status) override;
  const char *BackupTarget() const override { return targetPath; }
  // Its finish deletes its backup, or does nothing when skipped.
  bool FinishesAlone() const override { return true; }
  void WriteFinishLine() override;
  void FinishAlone() override;

  char *targetPath = nullptr;
  // Set when the target is absent; later operations then do nothing.
  int skipped = 0;
  // The quoted path this action was parsed from, when add_dir_entries made
  // it; owned, and kept because targetPath points into it.
  char *ownedLine = nullptr;
};

class RemoveDirAction : public Action {
 public:
  using Action::Action;
  ~RemoveDirAction() override;
  int ParseLine(char *line) override;
  int Prepare() override;
  void NoteChanges(RunJournal *journal) override;
  int Execute() override;
  void Finish(int status) override;

  // The directory without its trailing "/".
  char *targetPath = nullptr;
  int skipped = 0;
  char *ownedLine = nullptr;
};

// The text with a double quote added at each end, newly allocated (free
// with free()); none when memory is short.
char *quote_path(const char *text);

// Appends removals for everything in the tree at the directory path
// (without its trailing "/", as get_valid_path leaves it), each directory
// after its contents. The folder, found through every link on the way,
// must lie inside the working directory. 0, or RESULT_UNEXPECTED_FILE,
// RESULT_EXPAND_NO_MEMORY, RESULT_BAD_MANIFEST, RESULT_PATH_OUTSIDE,
// RESULT_NAME_TOO_LONG, RESULT_READ_FAILED.
int add_dir_entries(const char *dirPath, ActionList *list);
