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
// The run must then meet the verdicts of trial_verdicts.h.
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
#include "trial_verdicts.h"
#include "update_trees.h"

namespace {

using Kind = ReferenceKind;
using Request = TrialRequest;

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
  RequestEnd End() const { return {exitStatus, signal, status, err}; }
};

class TrialCrashTest : public ReferenceUpdateTest, public testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReferenceUpdateTest::SetUp());
    run_ = Path("run");
    paths_ = ReferenceRunIn(run_, GetParam().kind);
    judge_ = {paths_.app, oldTree_, newTree_, [this] { return Run(Request::kRevert, {}).End(); }};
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

  std::string Store() const { return judge_.Store(); }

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
    if (plan.dirs.empty())
      plan.dirs = "app=" + paths_.app + ":update=" + paths_.updateDir + ":run=" + run_;
    ShimRun run = RunUnderFaultShim(UPDATER_PROGRAM, FAULT_SHIM, TrialArgs(paths_, request), plan,
                                    dir_, {TrialEnvironment(request)});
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

  std::string run_;
  ReferenceRun paths_;
  TrialJudge judge_;
  Tree onTrialStore_;
};

// The outcomes a sweep may count as good: a crash settled, or a failure
// that reverted or left the trial whole.
bool IsGood(const std::string &verdict) {
  for (const char *good : {"reverted", "failed, the trial and its store whole", "listed exception"})
    if (verdict == good) return true;
  return IsSettled(verdict);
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

    const std::string verdict = judge_.Verdict(scenario.request, {storeLeft, committedLeft},
                                               second.End(), second.finishedBeforeTheKill);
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
    why = judge_.Expect(again.End(), 0, "reverted\n", oldTree_, false, false);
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
      EXPECT_EQ(judge_.Expect(run.End(), 0, "reverted\n", oldTree_, false, false), "") << "N=" << n;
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
