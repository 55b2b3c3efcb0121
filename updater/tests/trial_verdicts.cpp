/*
 * Gives each trial request its success status, its arguments and its environment entry, and judges
 * how a run after a crash ended. Verdict picks the expectation for the request and checks it
 * through Expect, which compares the exit status and the status file, then snapshots the
 * installation against the expected tree. A trial update goes on to RevertAfterTrial, which really
 * runs a revert through the judge's revert function and so changes the installation. IsSettled
 * accepts only the exact strings these methods return on success, so the two must stay in step.
 */
#include "trial_verdicts.h"

#include <cstdio>

#include "fault_sweep.h"
#include "test_support.h"

std::string SuccessOf(TrialRequest request) {
  switch (request) {
    case TrialRequest::kTrialUpdate:
      return "succeeded\n";
    case TrialRequest::kRevert:
      return "reverted\n";
    case TrialRequest::kConfirm:
      return "confirmed\n";
  }
  return "";
}

std::vector<std::string> TrialArgs(const ReferenceRun &run, TrialRequest request) {
  std::vector<std::string> args = run.args;
  if (request == TrialRequest::kRevert) args.push_back("0/revert");
  if (request == TrialRequest::kConfirm) args.push_back("0/confirm");
  return args;
}

// The entry without "=" is the form that unsets the variable, so a revert or confirm never runs on
// trial.
std::string TrialEnvironment(TrialRequest request) {
  return request == TrialRequest::kTrialUpdate ? "UPDATER_KEEP_PREVIOUS=1"
                                               : "UPDATER_KEEP_PREVIOUS";
}

std::string TrialJudge::Expect(const RequestEnd &run, int exitStatus, const std::string &status,
                               const Tree &tree, bool emptyWorkingFolderAllowed,
                               bool storeMayStay) const {
  std::string why;
  // Mismatches are added up rather than returned at once, so a failing run reports its status,
  // leftovers and tree difference together.
  if (run.exitStatus != exitStatus || run.status != status)
    why += "  exit " + std::to_string(run.exitStatus) + " (signal " + std::to_string(run.signal) +
           ") with status \"" + run.status + "\", not " + std::to_string(exitStatus) + " with \"" +
           status + "\"\n";
  Tree installed = TreeSnapshot(app);
  // Removing the store from the snapshot can leave "updating" as an empty folder, so that folder
  // is allowed then too.
  if (storeMayStay && Exists(Store())) {
    installed = TreeWithout(installed, {"updating/previous"});
    emptyWorkingFolderAllowed = true;
  }
  why += Leftovers(installed, emptyWorkingFolderAllowed);
  // "updating" is left out here because Leftovers has already judged it.
  why += Difference(TreeWithout(installed, {"updating"}), tree);
  if (!why.empty() && !run.err.empty()) why += "  standard error: " + run.err;
  return why;
}

std::string TrialJudge::RevertAfterTrial(bool storeImpossible) const {
  // Checked before the revert runs, since a successful revert removes the store.
  const bool kept = Exists(Store());
  RequestEnd reverted = revert();
  if (kept) {
    std::string why = Expect(reverted, 0, "reverted\n", oldTree, false, false);
    return why.empty() ? "new, reverted" : "the revert after it:\n" + why;
  }
  std::string why = Expect(reverted, 1, "failed: 55\n", newTree, false, false);
  if (!storeImpossible)
    why += "  no store, though the crash came before the commit or after the store was in place\n";
  return why.empty() ? "new without a store" : "the revert after it:\n" + why;
}

std::string TrialJudge::Verdict(TrialRequest request, const TrialCrash &crash,
                                const RequestEnd &run, bool finishedBeforeTheCrash) const {
  std::string why;
  switch (request) {
    case TrialRequest::kTrialUpdate:
      why = Expect(run, 0, "succeeded\n", newTree, finishedBeforeTheCrash, true);
      // For example, a crash that left a committed journal but no store passes true, so a revert
      // failing with 55 is accepted.
      return why.empty() ? RevertAfterTrial(crash.committedLeft && !crash.storeLeft) : why;
    case TrialRequest::kRevert:
      why = Expect(run, 0, "reverted\n", oldTree, finishedBeforeTheCrash, false);
      return why.empty() ? "old" : why;
    case TrialRequest::kConfirm:
      // The store was out of its name before the crash: nothing is left
      // to confirm.
      if (!crash.storeLeft && run.status == "failed: 55\n") {
        why = Expect(run, 1, "failed: 55\n", newTree, false, false);
        return why.empty() ? "new, the store dropped before the crash" : why;
      }
      why = Expect(run, 0, "confirmed\n", newTree, finishedBeforeTheCrash, false);
      return why.empty() ? "new, confirmed" : why;
  }
  return "an unknown request\n";
}

bool IsSettled(const std::string &verdict) {
  // Each string must match word for word what Verdict or RevertAfterTrial returns when nothing is
  // wrong.
  for (const char *good : {"new, reverted", "new without a store", "old", "new, confirmed",
                           "new, the store dropped before the crash"})
    if (verdict == good) return true;
  return false;
}
