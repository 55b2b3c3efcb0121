// Replace requests on trial: with UPDATER_KEEP_PREVIOUS=1 the installation
// that a replace request parks at "<inst>.bak" is kept, marked as this
// installation's previous one, until "N/revert" exchanges it back or
// "N/confirm" removes it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "base/result_codes.h"
#include "reference_update.h"
#include "test_support.h"
#include "update_trees.h"

namespace {

const char kKeep[] = "UPDATER_KEEP_PREVIOUS=1";

class TrialReplaceTest : public ReferenceUpdateTest {
 protected:
  struct Run {
    int exitStatus;
    int signal;
    std::string status, log;
  };

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReferenceUpdateTest::SetUp());
    run_ = ReferenceRunIn(Path("run"), ReferenceKind::kReplace);
    ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kReplace, Path("run")));
  }

  // Runs the updater with the replace request's arguments, "0/" request
  // as the third, without a display, the trial variable or the fallback
  // switch unless the environment entries set them.
  Run Updater(const std::string &request, const std::vector<std::string> &environment = {}) {
    Launch launch;
    launch.workingDir = dir_;
    launch.environment = {"DISPLAY", "UPDATER_KEEP_PREVIOUS", "KORU_NO_REPLACE_FALLBACK"};
    launch.environment.insert(launch.environment.end(), environment.begin(), environment.end());
    Outcome outcome =
        RunProgram(UPDATER_PROGRAM, {run_.updateDir, App("updated"), "0/" + request}, launch);
    return {outcome.status, outcome.signal, ReadFile(run_.statusFile), ReadFile(run_.logFile)};
  }

  // A staged copy of the new tree, as a background update leaves it.
  void Stage() {
    RemoveTree(App("updated"));
    ASSERT_TRUE(CopyTree(reference_.newTree, App("updated")));
    ASSERT_EQ(mkdir(App("updated/updates").c_str(), 0755), 0);
  }

  std::string App(const std::string &name = "") const {
    return run_.app + (name.empty() ? "" : "/" + name);
  }
  std::string Bak(const std::string &name = "") const {
    return run_.app + ".bak" + (name.empty() ? "" : "/" + name);
  }
  // A tree without the update directory, its status and log.
  static Tree Installed(const std::string &dir) {
    return TreeWithout(TreeSnapshot(dir), {"updates"});
  }

  // A world replaced on trial whose kept tree the shell command, run in
  // the test's directory, changes: a revert and a confirm are both refused
  // with the status and change nothing.
  void Refuse(const char *command, const char *status) {
    ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kReplace, Path("run")));
    ASSERT_EQ(Updater("replace", {kKeep}).exitStatus, 0);
    ASSERT_EQ(system(("cd '" + dir_ + "' && " + command).c_str()), 0);
    const Tree installed = Installed(App()), kept = TreeSnapshot(Bak());
    for (const char *request : {"revert", "confirm"}) {
      SCOPED_TRACE(request);
      Run refused = Updater(request);
      EXPECT_EQ(refused.exitStatus, 1) << refused.log;
      EXPECT_EQ(refused.status, status) << refused.log;
      EXPECT_EQ(Installed(App()), installed) << refused.log;
      EXPECT_EQ(TreeSnapshot(Bak()), kept) << refused.log;
    }
  }

  ReferenceRun run_;
};

// A replace request on trial keeps the old installation; a revert gives it
// back exactly and leaves no kept tree; a replace on trial again and a
// confirm leave exactly the new installation and no kept tree.
TEST_F(TrialReplaceTest, RevertGivesTheOldInstallationBackAndConfirmKeepsTheNew) {
  Run trial = Updater("replace", {kKeep});
  ASSERT_EQ(trial.exitStatus, 0) << trial.log;
  EXPECT_EQ(trial.status, "succeeded\n");
  EXPECT_NE(trial.log.find("Keeping the previous installation on trial: " + Bak() + "\n"),
            std::string::npos)
      << trial.log;
  EXPECT_EQ(Difference(Installed(App()), newTree_), "");
  EXPECT_EQ(Difference(TreeWithout(Installed(Bak()), {".kept-installation"}), oldTree_), "");

  Run revert = Updater("revert");
  ASSERT_EQ(revert.exitStatus, 0) << revert.log;
  EXPECT_EQ(revert.status, "reverted\n");
  EXPECT_EQ(Difference(Installed(App()), oldTree_), "") << revert.log;
  EXPECT_FALSE(Exists(Bak()));
  EXPECT_NE(revert.log.find("REVERT exchange the kept installation (" + Bak() +
                            ") with the installation (" + App() + ")\n"),
            std::string::npos)
      << revert.log;

  ASSERT_NO_FATAL_FAILURE(Stage());
  ASSERT_EQ(Updater("replace", {kKeep}).exitStatus, 0);
  ASSERT_TRUE(Exists(Bak()));
  Run confirm = Updater("confirm");
  ASSERT_EQ(confirm.exitStatus, 0) << confirm.log;
  EXPECT_EQ(confirm.status, "confirmed\n");
  EXPECT_EQ(Difference(Installed(App()), newTree_), "") << confirm.log;
  EXPECT_FALSE(Exists(Bak()));

  // Nothing is kept any more.
  for (const char *request : {"revert", "confirm"}) {
    SCOPED_TRACE(request);
    Run none = Updater(request);
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(none.status, "failed: 55\n");
    EXPECT_EQ(Difference(Installed(App()), newTree_), "");
  }
}

// A replace request while a tree is kept replaces it: on trial the newer
// previous installation is kept, without trial none is; the log says so.
// Without the variable the parked installation is removed as always. One
// without a staged copy to swap in fails and leaves the kept tree.
TEST_F(TrialReplaceTest, ANewReplaceRequestReplacesTheKeptTree) {
  ASSERT_EQ(Updater("replace", {kKeep}).exitStatus, 0);
  const Tree kept = TreeSnapshot(Bak());
  Run nothingStaged = Updater("replace", {kKeep, "KORU_NO_REPLACE_FALLBACK=1"});
  EXPECT_EQ(nothingStaged.exitStatus, 1);
  EXPECT_EQ(nothingStaged.status, "failed: " + std::to_string(RESULT_READ_FAILED) + "\n");
  EXPECT_EQ(TreeSnapshot(Bak()), kept);
  EXPECT_EQ(Difference(Installed(App()), newTree_), "");
  ASSERT_TRUE(WriteBytes(App("generation"), "second"));
  const Tree second = Installed(App());
  ASSERT_NO_FATAL_FAILURE(Stage());

  Run again = Updater("replace", {kKeep});
  ASSERT_EQ(again.exitStatus, 0) << again.log;
  const std::string dropped = "Dropping the previous installation kept at " + Bak() +
                              ": a newer replace request replaces it\n";
  EXPECT_NE(again.log.find(dropped), std::string::npos) << again.log;
  EXPECT_EQ(Difference(TreeWithout(Installed(Bak()), {".kept-installation"}), second), "");
  ASSERT_EQ(Updater("revert").exitStatus, 0);
  EXPECT_EQ(Difference(Installed(App()), second), "");

  ASSERT_NO_FATAL_FAILURE(Stage());
  ASSERT_EQ(Updater("replace", {kKeep}).exitStatus, 0);
  ASSERT_NO_FATAL_FAILURE(Stage());
  Run plain = Updater("replace");
  ASSERT_EQ(plain.exitStatus, 0) << plain.log;
  EXPECT_NE(plain.log.find(dropped), std::string::npos) << plain.log;
  EXPECT_EQ(Difference(Installed(App()), newTree_), "");
  EXPECT_FALSE(Exists(Bak()));
  EXPECT_FALSE(Exists(App("updating")));
}

// A kept tree is never taken for what an interrupted swap parked, even
// with a swap marker in it: the next replace request swaps its staged
// copy in as usual and keeps the installation it parks.
TEST_F(TrialReplaceTest, SwapRecoveryLeavesAKeptTreeAlone) {
  ASSERT_EQ(Updater("replace", {kKeep}).exitStatus, 0);
  ASSERT_EQ(mkdir(Bak("updating").c_str(), 0755), 0);
  ASSERT_TRUE(WriteBytes(Bak("updating/replace.journal"), "replace journal 1\n"));
  ASSERT_TRUE(WriteBytes(App("generation"), "second"));
  const Tree second = Installed(App());
  ASSERT_NO_FATAL_FAILURE(Stage());

  Run replace = Updater("replace", {kKeep});
  ASSERT_EQ(replace.exitStatus, 0) << replace.log;
  EXPECT_EQ(replace.log.find("RECOVER"), std::string::npos) << replace.log;
  EXPECT_EQ(Difference(Installed(App()), newTree_), "") << replace.log;
  EXPECT_EQ(Difference(TreeWithout(Installed(Bak()), {".kept-installation"}), second), "");
}

// A replace request on trial, a revert and a confirm, each killed before
// each of its calls that change the disk, then run again as the
// application does: every one ends as if it had run once, with exactly
// the tree it leaves and the kept tree only where it keeps one.
TEST_F(TrialReplaceTest, EveryCrashEndsAsOneRunWhenRunAgain) {
  struct Case {
    const char *request;
    bool keep;            // run with UPDATER_KEEP_PREVIOUS=1
    bool afterTrial;      // on a world replaced on trial
    const char *status;   // the status of the request done
    bool installedIsNew;  // the installation ends new, else old
    bool keptAfterwards;  // "<inst>.bak" ends as the kept old installation
  } cases[] = {
      {"replace", true, false, "succeeded\n", true, true},
      {"revert", false, true, "reverted\n", false, false},
      {"confirm", false, true, "confirmed\n", true, false},
  };
  const std::string report = Path("report.txt"), counted = Path("count.txt");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(MakeReferenceWorld(reference_, ReferenceKind::kReplace, Path("run")));
    if (c.afterTrial) {
      ASSERT_EQ(Updater("replace", {kKeep}).exitStatus, 0);
    }
    RemoveTree(Path("saved"));
    ASSERT_TRUE(CopyTree(Path("run"), Path("saved")));
    std::vector<std::string> plain;
    if (c.keep) plain.push_back(kKeep);
    auto killedAt = [&](long at) {
      std::vector<std::string> env = plain;
      env.insert(env.end(),
                 {"LD_PRELOAD=" FAULT_SHIM,
                  "FAULT_DIRS=app=" + App() + ":bak=" + Bak() + ":run=" + Path("run"),
                  "FAULT_KILL=1", "FAULT_AT=" + std::to_string(at), "FAULT_REPORT_FILE=" + report,
                  "FAULT_COUNT_FILE=" + counted, "ASAN_OPTIONS=" + AsanOptionsWithPreload()});
      return Updater(c.request, env);
    };
    Run counting = killedAt(0);
    ASSERT_EQ(counting.exitStatus, 0) << counting.log;
    ASSERT_EQ(counting.status, c.status);
    const long count = atol(ReadFile(counted).c_str());
    ASSERT_GT(count, 0) << "the shim counted nothing";

    for (long at = 1; at <= count; ++at) {
      SCOPED_TRACE("killed before call " + std::to_string(at));
      RemoveTree(Path("run"));
      ASSERT_TRUE(CopyTree(Path("saved"), Path("run")));
      unlink(report.c_str());
      Run killed = killedAt(at);
      ASSERT_EQ(killed.signal, SIGKILL) << ReadFile(report);
      const std::string where = ReadFile(report);
      // The application runs the updater again until the status says the
      // request is done. A run killed after that may have left a marker
      // (of the swap, or of a revert or confirm in the installation),
      // which the next request takes away, or its emptied working folder.
      Tree installed = Installed(App());
      if (killed.status != c.status || installed.count(".kept-installation") ||
          installed.count("updating/replace.journal")) {
        Run rerun = Updater(c.request, plain);
        EXPECT_EQ(rerun.exitStatus, 0) << where << rerun.log;
        EXPECT_EQ(rerun.status, c.status) << where << rerun.log;
        installed = Installed(App());
      } else {
        auto folder = installed.find("updating");
        auto next = folder == installed.end() ? folder : std::next(folder);
        if (folder != installed.end() &&
            (next == installed.end() || next->first.rfind("updating/", 0) != 0))
          installed.erase(folder);
      }
      EXPECT_EQ(Difference(installed, c.installedIsNew ? newTree_ : oldTree_), "") << where;
      if (c.keptAfterwards) {
        EXPECT_EQ(ReadFile(Bak(".kept-installation")), "kept installation 1\n" + App() + "\n")
            << where;
        EXPECT_EQ(Difference(TreeWithout(Installed(Bak()), {".kept-installation"}), oldTree_), "")
            << where;
      } else {
        EXPECT_FALSE(Exists(Bak())) << where;
      }
    }
  }
}

// Where the file system cannot exchange the two trees in one step (the
// exchange fails with EINVAL), the revert fails with 57 and moves nothing:
// two renames would leave a moment without an installation.
TEST_F(TrialReplaceTest, ARevertThatCannotExchangeFailsAndMovesNothing) {
  ASSERT_EQ(Updater("replace", {kKeep}).exitStatus, 0);
  const Tree installed = Installed(App()), kept = Installed(Bak());
  const std::string report = Path("report.txt");
  Run revert =
      Updater("revert", {"LD_PRELOAD=" FAULT_SHIM, "FAULT_DIRS=bak=" + Bak(), "FAULT_CALLS=rename",
                         "FAULT_AT=1", "FAULT_ERRNO=22", "FAULT_REPORT_FILE=" + report,
                         "ASAN_OPTIONS=" + AsanOptionsWithPreload()});
  EXPECT_EQ(ReadFile(report).rfind("renameat2\t", 0), 0u) << ReadFile(report);
  EXPECT_EQ(revert.exitStatus, 1);
  EXPECT_EQ(revert.status, "failed: 57\n");
  // The log lies in the tree that was to be the installation.
  const std::string log = ReadFile(Bak("updates/update.log"));
  EXPECT_NE(log.find("REVERT: the installation and the kept tree cannot be exchanged: " + App() +
                     ", " + Bak() + ", err: 22\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Installed(App()), installed);
  EXPECT_EQ(Installed(Bak()), kept);
}

// A kept tree not marked as this installation's previous one is refused
// by a revert and a confirm alike, and nothing changes.
TEST_F(TrialReplaceTest, AForgedKeptTreeIsRefusedAndNothingChanges) {
  struct Case {
    const char *what;
    const char *command;
  } cases[] = {
      {"marked for another installation",
       "printf 'kept installation 1\\n/elsewhere/app\\n' > run/app.bak/.kept-installation"},
      {"a marker that is a link",
       "cp run/app.bak/.kept-installation copy && rm run/app.bak/.kept-installation "
       "&& ln -s \"$PWD/copy\" run/app.bak/.kept-installation"},
      {"a marker with more after it", "echo more >> run/app.bak/.kept-installation"},
      {"no marker", "rm run/app.bak/.kept-installation"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Refuse(c.command, "failed: 56\n"));
    RemoveTree(Path("copy"));
  }
}

// Tests that set owners: run as root.
class TrialReplaceAsRoot : public TrialReplaceTest {};

// A kept tree of another owner may have been put there by them: it is
// refused with 54, neither exchanged in nor removed.
TEST_F(TrialReplaceAsRoot, AKeptTreeOfAnotherOwnerIsRefusedAndNothingChanges) {
  SKIP_UNLESS_ROOT();
  Refuse("chown -R 65534:65534 run/app.bak", "failed: 54\n");
}

}  // namespace
