// What the crash sweeps of updates on trial share (the kill sweeps under
// the fault shim, the power-cut sweeps): the three requests as the
// updater is run for them, and the verdicts that the run after a crash
// must meet.
//   - A trial update must have succeeded with the new tree, nothing left
//     but the store; a revert after it must give back exactly the old
//     tree. Only a crash after the update's commit and before its store
//     was in place may leave no store (the next run completes the
//     committed update, which deletes the backups the store was being
//     made of): the revert must then fail with 55 and leave the new tree.
//   - A revert must have reverted: exactly the old tree, nothing left.
//   - A confirm must have confirmed: exactly the new tree, nothing left;
//     it may fail with 55 only when the crashed run had already taken the
//     store out of its name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "reference_update.h"
#include "update_trees.h"

// An update on trial (UPDATER_KEEP_PREVIOUS=1), and the two requests that
// settle it.
enum class TrialRequest { kTrialUpdate, kRevert, kConfirm };

// The status of the request when it succeeded.
std::string SuccessOf(TrialRequest request);

// The updater's arguments for the request on the reference run: a revert
// or a confirm adds its wait-pid argument.
std::vector<std::string> TrialArgs(const ReferenceRun &run, TrialRequest request);

// The environment change of the request: UPDATER_KEEP_PREVIOUS set for a
// trial update, unset for the others.
std::string TrialEnvironment(TrialRequest request);

// How a run of a request ended.
struct RequestEnd {
  int exitStatus;      // -1 when it did not exit
  int signal;          // the signal that ended it, else 0
  std::string status;  // the status file after it
  std::string err;     // what it wrote on standard error
};

// What a crash left, as the verdicts tell the allowed limits by it.
struct TrialCrash {
  bool storeLeft;      // the store stood in its name
  bool committedLeft;  // a committed journal stood in the working folder
};

// The verdicts on the runs of requests on one installation.
struct TrialJudge {
  std::string app;  // the installation
  Tree oldTree, newTree;
  // Runs a revert, without faults, on the installation as it stands.
  std::function<RequestEnd()> revert;

  // The store of the previous version.
  std::string Store() const { return app + "/updating/previous"; }

  // What is wrong with a run that must have ended with the exit status,
  // the status and exactly the tree, nothing else left (an empty working
  // folder allowed when told; the store, and the working folder that
  // holds it, when told that it may stay); empty when nothing is.
  std::string Expect(const RequestEnd &run, int exitStatus, const std::string &status,
                     const Tree &tree, bool emptyWorkingFolderAllowed, bool storeMayStay) const;

  // The verdict on the request run again after a crash, or taken as the
  // crash left it when it had finished before (its success recorded, no
  // journal left): one that IsSettled takes, else what is wrong. A trial
  // update is followed by a revert.
  std::string Verdict(TrialRequest request, const TrialCrash &crash, const RequestEnd &run,
                      bool finishedBeforeTheCrash) const;

  // The revert that must follow a trial update: "new, reverted" when it
  // gives back the old tree, "new without a store" when it fails with 55
  // and leaves the new tree and the store could not be made, else what
  // is wrong.
  std::string RevertAfterTrial(bool storeImpossible) const;
};

// Whether the verdict is one of the good ones that TrialJudge::Verdict
// gives.
bool IsSettled(const std::string &verdict);
