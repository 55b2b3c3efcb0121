// Updates on trial killed and failed at every point: a trial update, a
// revert and a confirm are each settled by the next run, and a revert
// that fails is undone with the previous version still whole.
//
// The kill sweeps run the request once under the fault shim, counting the
// calls that change the disk in the installation, the update directory
// and the directory that holds them; then for every N, on a fresh world,
// the updater is killed just before its N-th such call and the same
// request is run again without faults (unless the killed run had recorded
// its success and left no journal: the application takes that as done).
//   - A trial update (UPDATER_KEEP_PREVIOUS=1) must then have succeeded
//     with the new tree, nothing left but the store; a revert after it
//     must give back exactly the old tree. Only a kill after the update's
//     commit and before its store was in place may leave no store: the
//     next run completes the committed update, which deletes the backups
//     the store was being made of. The revert must then fail with 55 and
//     leave the new tree.
//   - A revert must have reverted, exactly the old tree, nothing left.
//   - A confirm must have confirmed, exactly the new tree, nothing left;
//     it may fail with 55 only when the killed run had already taken the
//     store out of its name.
//
// The fault sweep makes each file-system call of a revert fail once, with
// EIO: the revert must end "reverted" with exactly the old tree, or
// failed with the installation and the store exactly as before it, so
// that a revert without faults then gives the old tree.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "reference_update.h"
#include "test_support.h"
#include "update_trees.h"

namespace {

using Kind = ReferenceKind;

enum class Request { kTrialUpdate, kRevert, kConfirm };

struct Scenario {
  const char *name;
  Kind kind;
  Request request;
  // The points are shared out among this many tests, so that parallel
  // test runs spread a long scenario.
  int parts;
  int part;  // 0 to parts - 1: this test takes every N with (N - 1) % parts == part
};

std::string NameOf(const Scenario &scenario) {
  return PartName(scenario.name, scenario.parts, scenario.part);
}

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << NameOf(scenario); }

std::string TestName(const testing::TestParamInfo<Scenario> &info) { return NameOf(info.param); }

// How one run ended, with its status file.
struct RunResult : ShimRun {
  std::string status;
  bool finishedBeforeTheKill = false;
};

// The status of a request that succeeded.
std::string SuccessOf(Request request) {
  switch (request) {
    case Request::kTrialUpdate:
      return "succeeded\n";
    case Request::kRevert:
      return "reverted\n";
    case Request::kConfirm:
      return "confirmed\n";
  }
  return "";
}

class TrialCrashTest : public ReferenceUpdateTest, public testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReferenceUpdateTest::SetUp());
    run_ = Path("run");
    paths_ = ReferenceRunIn(run_, GetParam().kind);
    if (GetParam().request == Request::kTrialUpdate) return;
    // A revert or confirm starts from the installation updated on trial,
    // made once and copied in place for each run: the journal and the
    // store name the installation by its absolute path.
    ASSERT_TRUE(MakeReferenceWorld(reference_, GetParam().kind, run_));
    RunResult trial = Run(Request::kTrialUpdate, FaultPlan());
    ASSERT_EQ(trial.exitStatus, 0) << UpdateLogs(run_);
    ASSERT_TRUE(Exists(Store()));
    ASSERT_TRUE(CopyTree(run_, Path("on-trial")));
    onTrialStore_ = TreeSnapshot(Store());
  }

  std::string Store() const { return paths_.app + "/updating/previous"; }

  // The world the scenario's request starts from.
  bool MakeWorld() {
    if (GetParam().request == Request::kTrialUpdate)
      return MakeReferenceWorld(reference_, GetParam().kind, run_);
    RemoveTree(run_);
    return CopyTree(Path("on-trial"), run_);
  }

  // Runs the request on the world as it stands, under the shim as planned
  // (the shim's directories filled in when the plan leaves them empty).
  RunResult Run(Request request, FaultPlan plan) {
    std::vector<std::string> args = paths_.args;
    if (request == Request::kRevert) args.push_back("0/revert");
    if (request == Request::kConfirm) args.push_back("0/confirm");
    if (plan.dirs.empty())
      plan.dirs = "app=" + paths_.app + ":update=" + paths_.updateDir + ":run=" + run_;
    std::vector<std::string> environment;
    if (request == Request::kTrialUpdate) environment.push_back("UPDATER_KEEP_PREVIOUS=1");
    ShimRun run = RunUnderFaultShim(UPDATER_PROGRAM, FAULT_SHIM, args, plan, dir_, environment);
    return {run, ReadFile(paths_.statusFile)};
  }

  // Runs the request killed before its n-th call that changes the disk
  // (0: never, only counted).
  RunResult RunKilledAt(long n) {
    FaultPlan plan;
    plan.kill = true;
    plan.at = n;
    return Run(GetParam().request, plan);
  }

  // Runs the request again after a kill, as the application does when the
  // status still says "applying"; a killed run that had recorded its
  // success and left no journal is taken as it stands.
  RunResult RunAgainUnlessFinished(const RunResult &killed) {
    const std::string success = SuccessOf(GetParam().request);
    if (killed.signal != SIGKILL || ReadFile(paths_.statusFile) != success ||
        !JournalsIn(run_).empty())
      return Run(GetParam().request, FaultPlan());
    RunResult finished = killed;
    finished.exitStatus = 0;
    finished.status = success;
    finished.finishedBeforeTheKill = true;
    return finished;
  }

  // The installation without its working folder.
  Tree Installed() const { return TreeWithout(TreeSnapshot(paths_.app), {"updating"}); }

  // What is wrong with a run that must have ended with the status and
  // exactly the tree, nothing else left (an empty working folder allowed
  // when told; the store, and the working folder that holds it, when told
  // that it may stay); empty when nothing is.
  std::string Expect(const RunResult &run, int exitStatus, const std::string &status,
                     const Tree &tree, bool emptyWorkingFolderAllowed, bool storeMayStay) const {
    std::string why;
    if (run.exitStatus != exitStatus || run.status != status)
      why += "  exit " + std::to_string(run.exitStatus) + " (signal " + std::to_string(run.signal) +
             ") with status \"" + run.status + "\", not " + std::to_string(exitStatus) +
             " with \"" + status + "\"\n";
    Tree app = TreeSnapshot(paths_.app);
    if (storeMayStay && Exists(Store())) {
      app = TreeWithout(app, {"updating/previous"});
      emptyWorkingFolderAllowed = true;
    }
    why += Leftovers(app, emptyWorkingFolderAllowed);
    why += Difference(TreeWithout(app, {"updating"}), tree);
    if (!why.empty() && !run.err.empty()) why += "  standard error: " + run.err;
    return why;
  }

  // The revert that must follow a trial update: "new, reverted" when it
  // gives back the old tree, "new without a store" when it fails with 55
  // and leaves the new tree and the store could not be made, else what is
  // wrong.
  std::string RevertAfterTrial(bool storeImpossible) {
    const bool kept = Exists(Store());
    RunResult revert = Run(Request::kRevert, FaultPlan());
    if (kept) {
      std::string why = Expect(revert, 0, "reverted\n", oldTree_, false, false);
      return why.empty() ? "new, reverted" : "the revert after it:\n" + why;
    }
    std::string why = Expect(revert, 1, "failed: 55\n", newTree_, false, false);
    if (!storeImpossible)
      why += "  no store, though the kill came before the commit or after the store was in place\n";
    return why.empty() ? "new without a store" : "the revert after it:\n" + why;
  }

  std::string run_;
  ReferenceRun paths_;
  Tree onTrialStore_;
};

// The outcomes a sweep may count as good.
bool IsGood(const std::string &verdict) {
  for (const char *good : {"new, reverted", "new without a store", "old", "new, confirmed",
                           "new, the store dropped before the kill", "reverted",
                           "failed, the trial and its store whole", "listed exception"})
    if (verdict == good) return true;
  return false;
}

TEST_P(TrialCrashTest, EveryCrashIsSettledByTheNextRun) {
  const Scenario &scenario = GetParam();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(MakeWorld());
  // Counted as a killed run counts: only the calls that change the disk.
  const long count = RunKilledAt(0).count;
  ASSERT_GT(count, 0) << "the shim counted nothing";

  OutcomeTally tally;
  for (long n = 1; n <= count; ++n) {
    if (!TakesPoint(n, scenario.parts, scenario.part, FAULT_POINT_STRIDE)) continue;
    ++tally.points;
    ASSERT_TRUE(MakeWorld());
    RunResult first = RunKilledAt(n);
    ASSERT_EQ(KilledWhereTold(first, n), "") << "N=" << n;
    // What the killed run left of the store and the journal.
    const bool storeLeft = Exists(Store());
    const bool committedLeft = Exists(paths_.app + "/updating/journal.committed");
    const std::string logsAfterKill = UpdateLogs(run_);
    RunResult second = RunAgainUnlessFinished(first);
    if (second.finishedBeforeTheKill) tally.Add("finished before the kill", n);

    std::string verdict;
    switch (scenario.request) {
      case Request::kTrialUpdate:
        verdict = Expect(second, 0, "succeeded\n", newTree_, second.finishedBeforeTheKill, true);
        if (verdict.empty()) verdict = RevertAfterTrial(committedLeft && !storeLeft);
        break;
      case Request::kRevert:
        verdict = Expect(second, 0, "reverted\n", oldTree_, second.finishedBeforeTheKill, false);
        if (verdict.empty()) verdict = "old";
        break;
      case Request::kConfirm:
        // The store was out of its name before the kill: nothing is left
        // to confirm.
        if (!storeLeft && second.status == "failed: 55\n") {
          verdict = Expect(second, 1, "failed: 55\n", newTree_, false, false);
          if (verdict.empty()) verdict = "new, the store dropped before the kill";
        } else {
          verdict = Expect(second, 0, "confirmed\n", newTree_, second.finishedBeforeTheKill, false);
          if (verdict.empty()) verdict = "new, confirmed";
        }
        break;
    }
    tally.Add(IsGood(verdict) ? verdict : "BROKEN", n);
    EXPECT_TRUE(IsGood(verdict)) << "N=" << n << ", killed before " << first.report << verdict
                                 << "logs after the kill:\n"
                                 << logsAfterKill << "logs after the second run:\n"
                                 << UpdateLogs(run_);
  }
  tally.Print(NameOf(scenario), "kill points", count, start);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TrialCrashTest,
                         testing::ValuesIn(SplitIntoParts<Scenario>({
                             {"TrialPartial", Kind::kPartial, Request::kTrialUpdate, 2, 0},
                             {"TrialComplete", Kind::kComplete, Request::kTrialUpdate, 2, 0},
                             {"RevertPartial", Kind::kPartial, Request::kRevert, 1, 0},
                             {"RevertComplete", Kind::kComplete, Request::kRevert, 1, 0},
                             {"ConfirmPartial", Kind::kPartial, Request::kConfirm, 1, 0},
                             {"ConfirmComplete", Kind::kComplete, Request::kConfirm, 1, 0},
                         })),
                         TestName);

// The failures of a revert, beyond those around the status file, that
// leave something behind after it succeeded, as their like does after an
// update, or stop it before any work.
const FaultException kRevertExceptions[] = {
    {"chdir", "app", "Performing a revert request",
     "the apply-to directory cannot be entered: the run stops before any work, its status "
     "still \"applying\"",
     true},
    {"remove", "app/*.koru-backup", "FINISH *",
     "a backup of the new version's file that cannot be deleted after the revert succeeded stays "
     "beside the old file, as after an update",
     true},
    {"rmdir", "app/*", "FINISH REMOVEDIR *",
     "a folder that the update made and the revert cannot remove after it succeeded stays (a "
     "non-fatal failure, as after an update)",
     true},
    {"*", "app/updating", "succeeded",
     "the emptied working folder cannot be removed after the outcome was recorded: it stays, "
     "empty",
     true},
};

// Each call of a revert fails once.
class TrialRevertFaultTest : public TrialCrashTest {
 protected:
  RunResult RunFailingAt(long n) {
    FaultPlan plan;
    plan.dirs = "app=" + paths_.app + ":update=" + paths_.updateDir;
    plan.at = n;
    plan.error = EIO;
    return Run(Request::kRevert, plan);
  }

  // Empty when the installation and the store are as they were before the
  // revert, nothing else is left, and a revert without faults then gives
  // the old tree; else what is wrong.
  std::string UndoneAndStoreWhole() {
    std::string why = Difference(Installed(), newTree_);
    if (TreeSnapshot(Store()) != onTrialStore_)
      why += "  the store changed:\n" + Difference(TreeSnapshot(Store()), onTrialStore_);
    why += Leftovers(TreeWithout(TreeSnapshot(paths_.app), {"updating/previous"}), true);
    if (!why.empty()) return why;
    RunResult again = Run(Request::kRevert, FaultPlan());
    why = Expect(again, 0, "reverted\n", oldTree_, false, false);
    return why.empty() ? "" : "the revert without faults after it:\n" + why;
  }

  // Empty when the installation is the old tree but for backups and
  // folders that it did not have, the store is gone and the working
  // folder, if it stayed, is empty; else what is wrong.
  std::string OldTreeButLeftovers() const {
    Tree tree = Installed();
    for (auto it = tree.begin(); it != tree.end();) {
      bool left = !oldTree_.count(it->first) &&
                  (it->second.rfind("dir ", 0) == 0 ||
                   LastComponent(it->first).find(".koru-backup") != std::string::npos);
      it = left ? tree.erase(it) : std::next(it);
    }
    std::string why = Difference(tree, oldTree_);
    if (Exists(Store())) why += "  the store is still there\n";
    const Tree app = TreeSnapshot(paths_.app);
    if (app.count("updating") && !IsEmptyFolder(app, "updating"))
      why += "  the working folder is not empty\n";
    return why;
  }
};

TEST_P(TrialRevertFaultTest, EveryFailureRevertsOrLeavesTheTrialAndItsStore) {
  const Scenario &scenario = GetParam();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(MakeWorld());
  const long count = RunFailingAt(0).count;
  ASSERT_GT(count, 0) << "the shim counted nothing";

  std::vector<FaultException> exceptions = StatusFileExceptions();
  exceptions.insert(exceptions.end(), std::begin(kRevertExceptions), std::end(kRevertExceptions));
  OutcomeTally tally;
  std::map<std::string, long> reasons;
  for (long n = 1; n <= count; ++n) {
    if (!TakesPoint(n, scenario.parts, scenario.part, FAULT_POINT_STRIDE)) continue;
    ++tally.points;
    ASSERT_TRUE(MakeWorld());
    RunResult run = RunFailingAt(n);
    ASSERT_NE(run.exitStatus, -1) << "N=" << n << ": the updater did not exit normally\n"
                                  << run.err;
    const std::string log = ReadFile(paths_.logFile);
    if (run.faults.empty()) {
      // The run went another way than the counting run: nothing failed.
      EXPECT_EQ(Expect(run, 0, "reverted\n", oldTree_, false, false), "") << "N=" << n;
      tally.Add("no fault met", n);
      continue;
    }
    const ShimFault &cause = run.faults.front();
    std::string where = "N=" + std::to_string(n) + ": " + cause.call + " " + cause.path +
                        " during \"" + cause.phase + "\"";
    // A failed call that changes something, other than the log's own, is
    // named in the log of the run that it failed.
    if (run.exitStatus != 0 && cause.changes &&
        cause.path.find("update.log") == std::string::npos) {
      bool explained = false;
      for (const ShimFault &fault : run.faults)
        explained = explained || ExplainsFault(log + run.err, fault, EIO);
      EXPECT_TRUE(explained) << where << " failed the revert unexplained; log:\n" << log;
    }

    // The tree that the exit status promises: exactly the old one, or the
    // trial with its store as it was.
    const bool reverted = run.exitStatus == 0;
    const bool statusTells =
        reverted ? run.status == "reverted\n" : run.exitStatus == 1 && IsFailedStatus(run.status);
    const std::string why =
        reverted ? Difference(TreeSnapshot(paths_.app), oldTree_) : UndoneAndStoreWhole();
    std::string verdict;
    if (statusTells && why.empty()) {
      verdict = reverted ? "reverted" : "failed, the trial and its store whole";
    } else {
      // A listed failure leaves a status that cannot tell, or after the
      // revert succeeded a backup, a folder or an empty working folder.
      const FaultException *listed = FirstListed(run.faults, exceptions);
      if (listed && (why.empty() || (reverted && OldTreeButLeftovers().empty()))) {
        ++reasons[listed->reason];
        verdict = "listed exception";
      } else {
        verdict = "  exit " + std::to_string(run.exitStatus) + " with status \"" + run.status +
                  "\"" + (listed ? ", listed: " + std::string(listed->reason) : ", not listed") +
                  "\n" + why;
      }
    }
    tally.Add(IsGood(verdict) ? verdict : "BROKEN", n);
    EXPECT_TRUE(IsGood(verdict)) << where << ":\n" << verdict << "log:\n" << log;
  }
  tally.Print(NameOf(scenario), "injection points", count, start);
  for (const auto &[reason, times] : reasons) std::cout << "  " << times << " x " << reason << "\n";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TrialRevertFaultTest,
                         testing::ValuesIn(SplitIntoParts<Scenario>({
                             {"RevertPartialEio", Kind::kPartial, Request::kRevert, 2, 0},
                             {"RevertCompleteEio", Kind::kComplete, Request::kRevert, 2, 0},
                         })),
                         TestName);

}  // namespace
