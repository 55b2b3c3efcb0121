// The updater killed at every point where it changes the disk: the same
// command run again ends as if the update had run once.
//
// Each scenario runs the reference update once with the fault shim only
// counting the calls that change the disk in the installation, the update
// directory and the directory that holds them; then, for every N from 1
// to that count, on a fresh copy, the updater is killed with SIGKILL just
// before its N-th such call and the same command is run again without
// faults. The second run must end in the old tree with "failed: N" or the
// new tree with its success status, byte for byte with modes and links,
// with an exit status that agrees with the status file, and with nothing
// of the run left behind (no backups, no working folder, no journal, no
// parked installation).
//
// The recovering run may itself be killed: for one first-run point from
// each stretch of the run that leaves a journal or marker behind, the
// second run is killed at each of its own points and a third run must end
// the same way.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "reference_update.h"
#include "test_support.h"
#include "update_trees.h"

namespace {

using Kind = ReferenceKind;

struct Scenario {
  const char *name;
  Kind kind;
  // The kill points are shared out among this many tests, so that parallel
  // test runs spread a long scenario.
  int parts;
  int part;  // 0 to parts - 1: this test takes every N with (N - 1) % parts == part
  // The most first-run points whose recovery is killed in turn.
  int recoverySamples;
};

std::string NameOf(const Scenario &scenario) {
  return PartName(scenario.name, scenario.parts, scenario.part);
}

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << NameOf(scenario); }

// How one run of the updater ended, with its status file.
struct RunResult : ShimRun {
  std::string status;
  // The killed run had recorded its success and settled its journal: the
  // application, which runs the updater again only after "applying", takes
  // it as done, and so does the test.
  bool finishedBeforeTheKill = false;
};

class CrashRecoveryTest : public ReferenceUpdateTest, public testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReferenceUpdateTest::SetUp());
    run_ = Path("run");
    paths_ = ReferenceRunIn(run_, GetParam().kind);
  }

  // A fresh installation (and staged copy, for a replace request) with the
  // update in place.
  bool MakeWorld() { return MakeReferenceWorld(reference_, GetParam().kind, run_); }

  // Keeps the world as a run left it, to start several runs from it.
  bool SaveWorld() {
    RemoveTree(Path("saved"));
    return CopyTree(run_, Path("saved"));
  }

  // Puts the saved world back at its place: the journal names the
  // installation by its absolute path.
  bool RestoreWorld() {
    RemoveTree(run_);
    return CopyTree(Path("saved"), run_);
  }

  // Runs the updater on the world as it stands, killed before its
  // killAt-th call that changes the disk (0: never).
  RunResult RunUpdater(long killAt) {
    FaultPlan plan;
    // The directory above the installation counts too: a swap syncs it.
    plan.dirs = "app=" + paths_.app + ":update=" + paths_.updateDir + ":bak=" + paths_.app +
                ".bak:run=" + run_;
    plan.kill = true;
    plan.at = killAt;
    ShimRun run = RunUnderFaultShim(UPDATER_PROGRAM, FAULT_SHIM, paths_.args, plan, dir_);
    return {run, ReadFile(paths_.statusFile)};
  }

  std::string Logs() const { return UpdateLogs(run_); }

  // What a killed run left for the next one to settle: the status, every
  // journal and marker by its place, a parked installation. Empty when
  // there is no journal or marker.
  std::string WhatWasLeftToSettle() const {
    std::string journals = JournalsIn(run_);
    if (journals.empty()) return "";
    std::string status;
    for (char c : ReadFile(paths_.statusFile))
      status += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "status \"" + status + "\"," + journals +
           (Exists(paths_.app + ".bak") ? ", parked installation" : "");
  }

  // "new" or "old" when the world after a finished run is one that an
  // update run once may leave, else what is wrong with it.
  std::string Verdict(const RunResult &run) const {
    const Kind kind = GetParam().kind;
    const std::string success = kind == Kind::kBackground ? "applied\n" : "succeeded\n";
    int code = 0;
    bool failedStatus = sscanf(run.status.c_str(), "failed: %d\n", &code) == 1 &&
                        run.status == "failed: " + std::to_string(code) + "\n";
    bool pending = kind == Kind::kReplace && run.status == "pending";
    bool succeeded = run.exitStatus == 0 && run.status == success;
    bool failed = run.exitStatus == 1 && (failedStatus || pending);
    std::string why;
    if (!succeeded && !failed) why = "  exit and status disagree\n";

    // The tree that the exit status promises.
    const bool promisesNew = run.exitStatus == 0;
    // A run killed after it settled everything may leave its emptied
    // working folder.
    auto snapshot = [&run](const std::string &dir) {
      Tree tree = TreeSnapshot(dir);
      if (run.finishedBeforeTheKill && IsEmptyFolder(tree, "updating")) tree.erase("updating");
      return tree;
    };
    const Tree app = snapshot(paths_.app);
    const std::string staged = paths_.app + "/updated";
    switch (kind) {
      case Kind::kPartial:
      case Kind::kComplete:
        why += Difference(app, promisesNew ? newTree_ : oldTree_);
        break;
      case Kind::kBackground:
        // The live installation is never touched; the staged copy is only
        // promised on success.
        why += Difference(TreeWithout(app, {"updated", "updates"}), oldTree_);
        if (promisesNew) why += Difference(TreeWithout(snapshot(staged), {"updates"}), newTree_);
        break;
      case Kind::kReplace:
        if (promisesNew) {
          why += Difference(TreeWithout(app, {"updates"}), newTree_);
          break;
        }
        // The old installation, with the staged copy where it was, or
        // without it after the fallback threw it away.
        why += Difference(TreeWithout(app, {"updated", "updates"}), oldTree_);
        if (pending && Exists(staged)) why += "  the staged copy is still there\n";
        if (!pending) why += Difference(TreeWithout(snapshot(staged), {"updates"}), newTree_);
        break;
    }
    why += Leftovers(TreeSnapshot(run_), run.finishedBeforeTheKill);
    if (why.empty()) return failed ? "old" : "new";
    return "  exit " + std::to_string(run.exitStatus) + " (signal " + std::to_string(run.signal) +
           ") with status \"" + run.status + "\"\n" + why +
           (run.err.empty() ? "" : "  standard error: " + run.err);
  }

  // Runs the updater again after a kill, as the application does when the
  // status still says "applying": unless the killed run had already
  // recorded its success on the disk and left nothing to settle, in which
  // case the world is taken as that run left it.
  RunResult RunAgainUnlessFinished(const RunResult &killed) {
    const std::string success = GetParam().kind == Kind::kBackground ? "applied\n" : "succeeded\n";
    const std::string status = ReadFile(paths_.statusFile);
    if (killed.signal != SIGKILL || status != success || !WhatWasLeftToSettle().empty())
      return RunUpdater(0);
    RunResult finished = killed;
    finished.exitStatus = 0;
    finished.status = status;
    finished.finishedBeforeTheKill = true;
    return finished;
  }

  // The counted run of a fresh world: the number of kill points.
  long CountPoints() {
    EXPECT_TRUE(MakeWorld());
    RunResult run = RunUpdater(0);
    EXPECT_EQ(Verdict(run), "new") << Logs();
    EXPECT_GT(run.count, 0) << "the shim counted nothing";
    return run.count;
  }

  // Whether this test takes the point: its share of the scenario, and in
  // slow builds (sanitizers, emulation) every stride-th point.
  static bool Takes(const Scenario &scenario, long n, long stride) {
    return TakesPoint(n, scenario.parts, scenario.part, stride);
  }

  std::string run_;
  ReferenceRun paths_;
};

// The outcomes of the runs that ended a crash, counted and printed.
struct Tally {
  long points = 0, oldTree = 0, newTree = 0, notKilled = 0, broken = 0, finishedBeforeTheKill = 0;

  void Add(const std::string &verdict) {
    ++points;
    if (verdict == "new")
      ++newTree;
    else if (verdict == "old")
      ++oldTree;
    else
      ++broken;
  }

  void Print(const std::string &name, const std::string &what, long count,
             std::chrono::steady_clock::time_point start) const {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << name << ": " << points << " " << what << " of " << count << "; old tree "
              << oldTree << ", new tree " << newTree;
    if (broken) std::cout << ", BROKEN " << broken;
    if (notKilled) std::cout << ", ended before the kill " << notKilled;
    if (finishedBeforeTheKill)
      std::cout << ", finished before the kill (not run again) " << finishedBeforeTheKill;
    std::cout << "; " << (int)seconds << " s\n";
    testing::Test::RecordProperty("kill_points", (int)points);
    testing::Test::RecordProperty("old_tree", (int)oldTree);
    testing::Test::RecordProperty("new_tree", (int)newTree);
  }
};

TEST_P(CrashRecoveryTest, EveryCrashEndsInTheOldOrTheNewTreeWhenRunAgain) {
  const Scenario &scenario = GetParam();
  auto start = std::chrono::steady_clock::now();
  long count = CountPoints();
  ASSERT_FALSE(HasFailure());

  Tally tally;
  for (long n = 1; n <= count; ++n) {
    if (!Takes(scenario, n, FAULT_POINT_STRIDE)) continue;
    ASSERT_TRUE(MakeWorld());
    RunResult first = RunUpdater(n);
    std::string killed = KilledWhereTold(first, n);
    ASSERT_EQ(killed, "") << "N=" << n;
    if (first.signal == 0) ++tally.notKilled;
    std::string logAfterKill = Logs();
    RunResult second = RunAgainUnlessFinished(first);
    if (second.finishedBeforeTheKill) ++tally.finishedBeforeTheKill;
    std::string verdict = Verdict(second);
    tally.Add(verdict);
    EXPECT_TRUE(verdict == "new" || verdict == "old")
        << "N=" << n << ", killed before " << first.report << verdict << "logs after the kill:\n"
        << logAfterKill << "logs after the second run:\n"
        << Logs();
  }
  tally.Print(NameOf(scenario), "kill points", count, start);
}

std::string TestName(const testing::TestParamInfo<Scenario> &info) { return NameOf(info.param); }

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashRecoveryTest,
                         testing::ValuesIn(SplitIntoParts<Scenario>({
                             {"Partial", Kind::kPartial, 1, 0, 0},
                             {"Complete", Kind::kComplete, 1, 0, 0},
                             {"Background", Kind::kBackground, 2, 0, 0},
                             {"Replace", Kind::kReplace, 1, 0, 0},
                         })),
                         TestName);

// The recovering run killed in turn at each of its own points, after a few
// first-run kills: the first runs are killed at every point once more, the
// points are grouped into the stretches over which a kill leaves the same
// journals and markers (and status) behind, and the middle point of each
// such stretch is taken, as many as the scenario allows, spread over them.
class CrashRecoveryOfRecoveryTest : public CrashRecoveryTest {
 protected:
  // The first-run kill points whose recovery is killed in turn.
  std::vector<long> RecoverySamples(long count) {
    struct Stretch {
      std::string left;
      std::vector<long> points;
    };
    std::vector<Stretch> stretches;
    for (long n = 1; n <= count; n += FAULT_POINT_STRIDE) {
      EXPECT_TRUE(MakeWorld());
      RunResult first = RunUpdater(n);
      EXPECT_EQ(KilledWhereTold(first, n), "") << "N=" << n;
      std::string left = WhatWasLeftToSettle();
      if (stretches.empty() || stretches.back().left != left) stretches.push_back({left, {}});
      stretches.back().points.push_back(n);
    }
    std::vector<long> middles;
    for (const Stretch &stretch : stretches) {
      if (stretch.left.empty()) continue;
      long middle = stretch.points[stretch.points.size() / 2];
      std::cout << "  N=" << middle << " of " << stretch.points.front() << "-"
                << stretch.points.back() << ": " << stretch.left << "\n";
      middles.push_back(middle);
    }
    const size_t wanted = GetParam().recoverySamples;
    if (middles.size() <= wanted) return middles;
    std::vector<long> samples;
    for (size_t i = 0; i < wanted; ++i)
      samples.push_back(middles[wanted == 1 ? 0 : i * (middles.size() - 1) / (wanted - 1)]);
    return samples;
  }
};

TEST_P(CrashRecoveryOfRecoveryTest, EveryCrashOfTheRecoveryEndsInTheOldOrTheNewTreeWhenRunAgain) {
  const Scenario &scenario = GetParam();
  auto start = std::chrono::steady_clock::now();
  long count = CountPoints();
  ASSERT_FALSE(HasFailure());
  std::cout << NameOf(scenario) << ": stretches that leave something to settle\n";
  const std::vector<long> samples = RecoverySamples(count);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(samples.empty()) << "no kill left anything to settle";

  Tally tally;
  long secondPoints = 0;
  std::string taken;
  for (long n : samples) {
    taken += " " + std::to_string(n);
    ASSERT_TRUE(MakeWorld());
    RunResult first = RunUpdater(n);
    ASSERT_EQ(first.signal, SIGKILL) << "N=" << n << ": " << KilledWhereTold(first, n);
    ASSERT_TRUE(SaveWorld());
    const std::string logAfterKill = Logs();

    // The recovery uninterrupted: its count of points.
    RunResult second = RunUpdater(0);
    std::string verdict = Verdict(second);
    EXPECT_TRUE(verdict == "new" || verdict == "old")
        << "N=" << n << ", killed before " << first.report << verdict << Logs();
    secondPoints += second.count;

    for (long m = 1; m <= second.count; ++m) {
      if (!Takes(scenario, m, RECOVERY_POINT_STRIDE)) continue;
      ASSERT_TRUE(RestoreWorld());
      RunResult killedAgain = RunUpdater(m);
      ASSERT_EQ(KilledWhereTold(killedAgain, m), "") << "N=" << n << ", M=" << m;
      if (killedAgain.signal == 0) ++tally.notKilled;
      const std::string logAfterSecondKill = Logs();
      RunResult third = RunAgainUnlessFinished(killedAgain);
      if (third.finishedBeforeTheKill) ++tally.finishedBeforeTheKill;
      verdict = Verdict(third);
      tally.Add(verdict);
      EXPECT_TRUE(verdict == "new" || verdict == "old")
          << "N=" << n << ", killed before " << first.report << "M=" << m << ", killed before "
          << killedAgain.report << verdict << "logs after the first kill:\n"
          << logAfterKill << "logs after the second kill:\n"
          << logAfterSecondKill << "logs after the third run:\n"
          << Logs();
    }
  }
  tally.Print(NameOf(scenario) + " (first runs killed at" + taken + ")", "recovery kill points",
              secondPoints, start);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashRecoveryOfRecoveryTest,
                         testing::ValuesIn(SplitIntoParts<Scenario>({
                             {"Partial", Kind::kPartial, 2, 0, 6},
                             {"Complete", Kind::kComplete, 2, 0, 6},
                             // Its recovery is the run itself, made again
                             // from an emptied staged copy.
                             {"Background", Kind::kBackground, 2, 0, 2},
                             {"Replace", Kind::kReplace, 1, 0, 6},
                         })),
                         TestName);

}  // namespace
