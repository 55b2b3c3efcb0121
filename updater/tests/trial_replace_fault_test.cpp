// A revert and a confirm of a replace request kept on trial, each
// file-system call in the installation, the kept tree and the folder that
// holds them failing once under the fault shim (fault_shim.cpp).
//
// The installation is replaced on trial once; for every N, on a fresh
// copy of that world, the request runs with its N-th call failing:
//   - a revert must end "reverted" with exactly the old installation in
//     place and nothing at "<inst>.bak";
//   - a confirm must end "confirmed" with exactly the new installation and
//     nothing at "<inst>.bak";
//   - or either fails ("failed: N") with the installation and the kept
//     tree, its marker included, exactly as they were, and the same
//     request without faults then succeeds.
// Only a failure listed with its reason may end otherwise: a status that
// cannot be written (the exit status then tells the outcome), or a failure
// past the request's point of no return, after which the request is done
// and the installation's marker has the next request remove what is left
// (the other request, run next, must remove it and find nothing kept). A
// failed run whose failed call changes something says in its log, or on
// standard error, which file failed and why.
//
// The calls fail with EIO only: the writes (the status, the log, the
// confirm's marker) are the same calls with the same outcomes when they
// fail with ENOSPC, which the updater does not tell apart.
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

enum class Request { kRevert, kConfirm };

struct Scenario {
  const char *name;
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

// Past the point from which a request cannot go back (the exchange made,
// the confirm's marker written in the installation) the request is done:
// what fails after it leaves the installation marked, so that the next
// request, of either kind, removes what is left at "<inst>.bak".
const FaultException kLeftForTheNextRequest[] = {
    {"*lstat*", "bak", "*",
     "whether anything is left at app.bak cannot be told once the request is past its point of "
     "no return: it is done, and the installation's marker has the next request look again"},
    {"*", "bak*", "REVERT REMOVE *",
     "the new installation swapped out cannot be removed whole after the exchange: the revert is "
     "done, and the rest stays at app.bak for the next request to remove"},
    {"*", "bak*", "CONFIRM REMOVE *",
     "the kept tree cannot be removed whole once the installation is marked: the confirm is done, "
     "and the rest stays at app.bak for the next request to remove"},
    {"*", "app/.kept-installation", "succeeded",
     "the installation's marker cannot be removed after the outcome was recorded: it stays, and "
     "the next request finds the request done"},
    {"open*", "app", "succeeded",
     "the installation's marker cannot be removed after the outcome was recorded: it stays, and "
     "the next request finds the request done"},
    {"*fstat*", "app", "succeeded",
     "the installation's marker cannot be removed after the outcome was recorded: it stays, and "
     "the next request finds the request done"},
};

// How one run ended, with its status file and every update log it wrote.
struct RunResult : ShimRun {
  std::string status, logs;
};

class TrialReplaceFaultTest : public ReferenceUpdateTest,
                              public testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReferenceUpdateTest::SetUp());
    run_ = Path("run");
    paths_ = ReferenceRunIn(run_, ReferenceKind::kReplace);
    ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kReplace, run_));
    ShimRun trial = RunUnderFaultShim(UPDATER_PROGRAM, FAULT_SHIM, paths_.args, Plan(0), dir_,
                                      {"UPDATER_KEEP_PREVIOUS=1"});
    ASSERT_EQ(trial.exitStatus, 0) << UpdateLogs(run_);
    // The trial's log goes, so that every update log found after a run is
    // that run's own.
    for (const char *log : {"update.log", "last-update.log"}) RemoveTree(App("updates/") + log);
    installed_ = Installed(App());
    kept_ = Installed(Bak());
    ASSERT_EQ(Difference(installed_, newTree_), "");
    ASSERT_EQ(Difference(TreeWithout(kept_, {".kept-installation"}), oldTree_), "");
    ASSERT_TRUE(kept_.count(".kept-installation"));
    ASSERT_TRUE(CopyTree(run_, Path("on-trial")));
  }

  std::string App(const std::string &name = "") const {
    return paths_.app + (name.empty() ? "" : "/" + name);
  }
  std::string Bak() const { return paths_.app + ".bak"; }

  // A tree without the update directory, its status and log.
  static Tree Installed(const std::string &dir) {
    return TreeWithout(TreeSnapshot(dir), {"updates"});
  }

  bool IsRevert() const { return GetParam().request == Request::kRevert; }
  const char *Success() const { return IsRevert() ? "reverted\n" : "confirmed\n"; }
  // The installation that the request leaves.
  const Tree &DoneTree() const { return IsRevert() ? oldTree_ : newTree_; }

  bool MakeWorld() {
    RemoveTree(run_);
    return CopyTree(Path("on-trial"), run_);
  }

  // The calls in the installation, the kept tree and the folder that holds
  // them; the n-th fails (0: none, only counted).
  FaultPlan Plan(long n) const {
    FaultPlan plan;
    plan.dirs = "app=" + App() + ":bak=" + Bak() + ":run=" + run_;
    plan.at = n;
    plan.error = EIO;
    return plan;
  }

  RunResult Run(Request request, long failAt) {
    std::vector<std::string> args = {paths_.updateDir, App("updated"),
                                     request == Request::kRevert ? "0/revert" : "0/confirm"};
    ShimRun run = RunUnderFaultShim(UPDATER_PROGRAM, FAULT_SHIM, args, Plan(failAt), dir_);
    return {run, ReadFile(paths_.statusFile), UpdateLogs(run_)};
  }

  // What stands beside the installation and the kept tree, a line each.
  std::string Strays() const {
    std::string found;
    for (const auto &entry : TreeSnapshot(run_)) {
      const std::string top = entry.first.substr(0, entry.first.find('/'));
      if (top != "app" && top != "app.bak") found += "  left beside: " + entry.first + "\n";
    }
    return found;
  }

  // Empty when exactly the installation that the request leaves is in
  // place and nothing is at "<inst>.bak" or beside it; else what is wrong.
  std::string Done() const {
    std::string why = Difference(Installed(App()), DoneTree());
    if (Exists(Bak())) why += "  something is left at app.bak\n";
    return why + Strays();
  }

  // Empty when the installation and the kept tree are exactly as they
  // were, nothing beside them; else what is wrong.
  std::string AsBefore() const {
    std::string why = Difference(Installed(App()), installed_);
    const Tree kept = Installed(Bak());
    if (kept != kept_) why += "  the kept tree changed:\n" + Difference(kept, kept_);
    return why + Strays();
  }

  static std::string Ended(const RunResult &run) {
    return "  exit " + std::to_string(run.exitStatus) + " with status \"" + run.status + "\"\n";
  }

  // Empty when the request without faults then succeeds; else what is
  // wrong.
  std::string DoneAgain() {
    RunResult again = Run(GetParam().request, 0);
    std::string why = again.exitStatus == 0 && again.status == Success() ? "" : Ended(again);
    why += Done();
    return why.empty() ? "" : "the request without faults after it:\n" + why + again.logs;
  }

  // Empty when a run reported the request done and left the installation
  // that it promises, marked as done by this request, and the other
  // request then removes whatever is left at "<inst>.bak" and finds
  // nothing kept; else what is wrong.
  std::string MarkedForTheNextRequest(const RunResult &run) {
    std::string why = run.exitStatus == 0 && run.status == Success() ? "" : Ended(run);
    const std::string marker =
        std::string(IsRevert() ? "kept installation 1\n" : "confirming kept installation 1\n") +
        App() + "\n";
    if (ReadFile(App(".kept-installation")) != marker)
      why += "  the installation is not marked as done by this request\n";
    why += Difference(TreeWithout(Installed(App()), {".kept-installation"}), DoneTree()) + Strays();
    if (!why.empty()) return why;
    RunResult other = Run(IsRevert() ? Request::kConfirm : Request::kRevert, 0);
    why = other.exitStatus == 1 && other.status == "failed: 55\n" ? "" : Ended(other);
    why += Done();
    return why.empty() ? "" : "the other request after it:\n" + why + other.logs;
  }

  // The verdict on a run whose call failed: "done", "failed, both trees
  // as they were", or "listed exception" with its reason counted; else
  // what is wrong.
  std::string Judge(const RunResult &run, std::map<std::string, long> *reasons) {
    static const std::vector<FaultException> kStatusExceptions = StatusFileExceptions();
    static const std::vector<FaultException> kLeft(std::begin(kLeftForTheNextRequest),
                                                   std::end(kLeftForTheNextRequest));
    // A status that cannot be written: the exit status tells the outcome.
    const FaultException *status = FirstListed(run.faults, kStatusExceptions);
    const FaultException *left = FirstListed(run.faults, kLeft);
    std::string why;
    if (run.exitStatus == 0 && Done().empty()) {
      if (run.status == Success()) return "done";
      if (!status) return Ended(run) + "  done, not listed\n";
      ++(*reasons)[status->reason];
      return "listed exception";
    }
    if (run.exitStatus == 1 && AsBefore().empty()) {
      why = DoneAgain();
      if (!why.empty()) return why;
      if (IsFailedStatus(run.status)) return "failed, both trees as they were";
      if (!status) return Ended(run) + "  both trees as they were, not listed\n";
      ++(*reasons)[status->reason];
      return "listed exception";
    }
    if (!left) return Ended(run) + "  not listed\n" + (run.exitStatus == 0 ? Done() : AsBefore());
    why = MarkedForTheNextRequest(run);
    if (!why.empty()) return why + "  listed: " + left->reason + "\n";
    ++(*reasons)[left->reason];
    return "listed exception";
  }

  std::string run_;
  ReferenceRun paths_;
  Tree installed_, kept_;
};

bool IsGood(const std::string &verdict) {
  return verdict == "done" || verdict == "failed, both trees as they were" ||
         verdict == "listed exception";
}

TEST_P(TrialReplaceFaultTest, EveryFailureEndsDoneOrLeavesBothTreesAsTheyWere) {
  const Scenario &scenario = GetParam();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(MakeWorld());
  RunResult counting = Run(scenario.request, 0);
  ASSERT_EQ(counting.exitStatus, 0) << counting.logs;
  ASSERT_EQ(counting.status, Success());
  ASSERT_EQ(Done(), "") << counting.logs;
  const long count = counting.count;
  ASSERT_GT(count, 0) << "the shim counted nothing";

  OutcomeTally tally;
  std::map<std::string, long> reasons;
  for (long n = 1; n <= count; ++n) {
    if (!TakesPoint(n, scenario.parts, scenario.part, FAULT_POINT_STRIDE)) continue;
    ++tally.points;
    ASSERT_TRUE(MakeWorld());
    RunResult run = Run(scenario.request, n);
    ASSERT_NE(run.exitStatus, -1) << "N=" << n << ": the updater did not exit normally\n"
                                  << run.err;
    if (run.faults.empty()) {
      // The run went another way than the counting run: nothing failed.
      EXPECT_EQ(run.exitStatus, 0) << "N=" << n;
      EXPECT_EQ(run.status, Success()) << "N=" << n;
      EXPECT_EQ(Done(), "") << "N=" << n;
      tally.Add("no fault met", n);
      continue;
    }
    const ShimFault &cause = run.faults.front();
    const std::string where = "N=" + std::to_string(n) + ": " + cause.call + " " + cause.path +
                              " during \"" + cause.phase + "\"";
    // A failed call that changes something, other than the log's own, is
    // named in the log of the run that it failed, or on standard error.
    if (run.exitStatus != 0 && cause.changes &&
        cause.path.find("update.log") == std::string::npos) {
      bool explained = false;
      for (const ShimFault &fault : run.faults)
        explained = explained || ExplainsFault(run.logs + run.err, fault, EIO);
      if (!explained) tally.Add("UNEXPLAINED", n);
      EXPECT_TRUE(explained) << where << " failed the request unexplained; logs:\n" << run.logs;
    }
    const std::string verdict = Judge(run, &reasons);
    tally.Add(IsGood(verdict) ? verdict : "BROKEN", n);
    EXPECT_TRUE(IsGood(verdict)) << where << ":\n" << verdict << "logs:\n" << run.logs;
  }
  tally.Print(NameOf(scenario), "injection points", count, start);
  for (const auto &[reason, times] : reasons) std::cout << "  " << times << " x " << reason << "\n";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TrialReplaceFaultTest,
                         testing::ValuesIn(SplitIntoParts<Scenario>({
                             {"RevertEio", Request::kRevert, 2, 0},
                             {"ConfirmEio", Request::kConfirm, 2, 0},
                         })),
                         [](const testing::TestParamInfo<Scenario> &info) {
                           return NameOf(info.param);
                         });

}  // namespace
