// An action that runs only when a condition path exists at Prepare: the
// manifest line starts with the quoted condition path, then the line of
// the action it wraps ("add-if", "patch-if").
#pragma once

#include "base/result_codes.h"

struct RunJournal;

// Reads the quoted condition path and the separator after it from *line,
// leaving *line at the wrapped action's part. 0, or RESULT_BAD_MANIFEST.
int ParseConditionPath(char **line, char **conditionPath);

// Looks the condition path up (through its last link too) and clears it
// when nothing is there, so that the action is skipped. 0, or the code.
int CheckConditionPath(char **conditionPath);

template <class WrappedAction>
class ConditionalAction : public WrappedAction {
 public:
  using WrappedAction::WrappedAction;

  int ParseLine(char *line) override {
    int rv = ParseConditionPath(&line, &conditionPath);
    return rv != RESULT_OK ? rv : WrappedAction::ParseLine(line);
  }

  int Prepare() override {
    int rv = CheckConditionPath(&conditionPath);
    if (rv != RESULT_OK || !conditionPath) return rv;
    return WrappedAction::Prepare();
  }

  void NoteChanges(RunJournal *journal) override {
    if (conditionPath) WrappedAction::NoteChanges(journal);
  }

  int Execute() override { return conditionPath ? WrappedAction::Execute() : RESULT_OK; }

  void Finish(int status) override {
    if (conditionPath) WrappedAction::Finish(status);
  }

  const char *AheadTarget() const override {
    return conditionPath ? WrappedAction::AheadTarget() : nullptr;
  }

  // Path whose existence at Prepare decides whether the action runs;
  // cleared by Prepare when absent (the action is then skipped).
  char *conditionPath = nullptr;
};
