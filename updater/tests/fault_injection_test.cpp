// Every file-system call of the updater program fails once: an update
// either fully happens or leaves the installation exactly as it was.
//
// Each scenario runs the reference update once with the fault shim only
// counting the calls made in the installation and the update directory,
// then once for every N from 1 to that count on a fresh copy, with the
// N-th call failing. Each run must end without a signal, with an exit
// status that agrees with the status file, and with the old tree (failure)
// or the new tree (success). The only runs that may end otherwise are
// those whose failed call is listed below with the reason it cannot be
// undone.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "fault_sweep.h"
#include "imported_symbols.h"
#include "reference_update.h"
#include "test_support.h"
#include "update_trees.h"

namespace {

// ---- the program's imports ----

// File-system calls under every name a C library build may give them.
// clang-format off
const char *const kFileSystemCalls[] = {
    "open", "open64", "openat", "openat64", "creat", "creat64", "fopen", "fopen64", "freopen",
    "freopen64", "fread", "fwrite", "fgets", "fgetc", "getc", "read", "write", "pread", "pread64",
    "pwrite", "pwrite64", "fflush", "fclose", "fseek", "fseeko", "fseeko64", "ftell", "ftello",
    "ftello64", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "remove", "unlink",
    "unlinkat", "rmdir", "chmod", "fchmod", "fchmodat", "stat", "stat64", "lstat", "lstat64",
    "fstat", "fstat64", "fstatat", "fstatat64", "__xstat", "__xstat64", "__lxstat", "__lxstat64",
    "__fxstat", "__fxstat64", "__fxstatat", "__fxstatat64", "__stat64_time64", "__lstat64_time64",
    "__fstat64_time64", "__fstatat64_time64", "statx", "access", "faccessat", "euidaccess",
    "eaccess", "posix_fallocate", "posix_fallocate64", "fallocate", "fallocate64", "opendir",
    "fdopendir", "readdir", "readdir64", "readdir_r", "readdir64_r", "scandir", "scandir64",
    "readlink", "readlinkat", "symlink", "symlinkat", "link", "linkat", "chdir", "fchdir",
    "truncate", "truncate64", "ftruncate", "ftruncate64", "chown", "lchown", "fchown",
    "utimensat", "flock", "fsync", "fdatasync", "syncfs", "sync", "copy_file_range"};
// clang-format on

// The tree walk makes its calls inside the C library, out of a preloaded
// library's reach: these entry points are known not to be injected.
bool IsTreeWalkCall(const std::string &name) { return name.find("fts") != std::string::npos; }

TEST(FaultShimTest, InterposesEveryFileSystemCallTheUpdaterImports) {
  int checked = CheckImportsInterposed(UPDATER_PROGRAM, FAULT_SHIM, "fault shim", kFileSystemCalls,
                                       std::size(kFileSystemCalls));
  ASSERT_GE(checked, 0);
  std::string walk;
  for (const std::string &name : DynamicSymbols(UPDATER_PROGRAM, true))
    if (IsTreeWalkCall(name)) walk += " " + name;
  std::cout << checked << " file-system calls imported and interposed; not reachable:" << walk
            << "\n";
}

// ---- runs ----

using Kind = ReferenceKind;

struct Scenario {
  const char *name;
  Kind kind;
  const char *calls;  // the shim's groups
  int error;
  bool sticky;  // every counted call from the N-th on fails
  // The injection points are shared out among this many tests, so that
  // parallel test runs spread a long scenario and none of them runs long
  // under emulation.
  int parts;
  int part;  // 0 to parts - 1: this test takes every N with (N - 1) % parts == part
};

std::string NameOf(const Scenario &scenario) {
  return PartName(scenario.name, scenario.parts, scenario.part);
}

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << NameOf(scenario); }

struct Outcome {
  int exitStatus;
  std::string status;
  std::vector<ShimFault> faults;
  std::string log;
  std::string stderrText;
  std::string stagedLog;
  bool logDiscarded = false;  // with the staged copy, by a replace request's fallback
};

// Renames that stop working for good also fail the restores of the
// rollback.
const FaultException kRollbackExceptions[] = {
    {"rename", "app/*.koru-backup -> app/*", "FINISH *",
     "a backup cannot be renamed back: the restore itself fails"},
};

// After a successful execute pass the update has taken effect; what the
// finish pass and the clean-up then fail to delete stays.
const FaultException kCommitExceptions[] = {
    {"*", "app/*.koru-backup", "FINISH *",
     "a backup that cannot be deleted after success stays beside the new file"},
    {"*", "app/*", "FINISH REMOVEDIR *",
     "a removed directory that cannot be deleted after success stays (a non-fatal failure)"},
    {"*", "app/*updating*", "succeeded",
     "the working directory cannot be removed after the outcome was recorded: it stays with the "
     "finished journal, which the next run completes"},
};

// The swap has happened and only its leftovers are being cleared away, or
// a failed swap leaves a tree parked under the ".bak" name.
const FaultException kSwapExceptions[] = {
    {"*", "bak*", "Now, remove the tmpDir",
     "the parked old installation cannot be removed after the swap (which still succeeded)"},
    {"rename", "bak -> app", "Now, try to move tmpDir back to sourceDir",
     "the move back fails too: the old installation stays parked under the \".bak\" name"},
    {"rename", "bak -> app/updated", "*",
     "the staged copy cannot be moved back after the exchange failed: it stays under the "
     "\".bak\" name with its marker, for the next request to finish the swap"},
    {"*", "app/updating*", "succeeded",
     "the finished swap's marker cannot be removed after the outcome was recorded: it stays in "
     "the new installation, which the next request finds complete"},
    {"open*", "app", "succeeded",
     "the finished swap's marker cannot be removed after the outcome was recorded: it stays in "
     "the new installation, which the next request finds complete"},
};

class FaultInjectionTest : public ReferenceUpdateTest,
                           public testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReferenceUpdateTest::SetUp());
    run_ = Path("run");
    app_ = run_ + "/app";
  }

  // Runs the updater on a fresh world; failAt 0 only counts.
  Outcome Run(long failAt, long *count = nullptr) {
    const Scenario &scenario = GetParam();
    EXPECT_TRUE(MakeReferenceWorld(reference_, scenario.kind, run_));
    const ReferenceRun run = ReferenceRunIn(run_, scenario.kind);
    std::string dirs;
    switch (scenario.kind) {
      case Kind::kPartial:
      case Kind::kComplete:
        dirs = "app=" + app_ + ":update=" + run.updateDir;
        break;
      case Kind::kBackground:
        dirs = "app=" + app_;
        break;
      case Kind::kReplace:
        dirs = "app=" + app_ + ":bak=" + app_ + ".bak";
        break;
    }
    FaultPlan plan;
    plan.dirs = dirs;
    plan.calls = scenario.calls;
    plan.at = failAt;
    plan.sticky = scenario.sticky;
    plan.error = scenario.error;
    ShimRun shimmed = RunUnderFaultShim(UPDATER_PROGRAM, FAULT_SHIM, run.args, plan, dir_);
    Outcome outcome;
    outcome.exitStatus = shimmed.exitStatus;
    outcome.faults = shimmed.faults;
    outcome.status = ReadFile(run.statusFile);
    outcome.log = ReadFile(run.logFile);
    outcome.stderrText = shimmed.err;
    // A replace request that has not swapped logs in the staged copy,
    // which a failed swap may leave parked.
    if (scenario.kind == Kind::kReplace) {
      const std::string logs[] = {run.logFile, app_ + "/updated/updates/update.log",
                                  app_ + ".bak/updates/update.log"};
      outcome.stagedLog = ReadFile(logs[1]) + ReadFile(logs[2]);
      outcome.logDiscarded = true;
      for (const std::string &log : logs) outcome.logDiscarded &= !Exists(log);
    }
    if (count) *count = shimmed.count;
    return outcome;
  }

  // "new" or "old" when the tree is the one the exit status promises (0:
  // new, 1: old), whatever the status file says; else what differs.
  std::string TreeByExit(const Outcome &outcome) const {
    Tree tree = TreeSnapshot(app_);
    const Tree &promised = outcome.exitStatus == 0 ? newTree_ : oldTree_;
    switch (GetParam().kind) {
      case Kind::kPartial:
      case Kind::kComplete:
        break;
      case Kind::kBackground:
        // The live installation is never touched; the staged copy is only
        // promised on success.
        tree = TreeWithout(tree, {"updated", "updates"});
        if (tree != oldTree_) return Difference(tree, oldTree_);
        if (outcome.exitStatus != 0) return "old";
        tree = TreeWithout(TreeSnapshot(app_ + "/updated"), {"updates"});
        break;
      case Kind::kReplace:
        if (Exists(app_ + ".bak")) return "the installation is parked at app.bak\n";
        // A request that stopped before the swap leaves the staged copy
        // where it was, for a later request.
        if (outcome.exitStatus != 0 && TreeWithout(tree, {"updated", "updates"}) == oldTree_ &&
            TreeWithout(TreeSnapshot(app_ + "/updated"), {"updates"}) == newTree_)
          return "old";
        tree = TreeWithout(tree, {"updates"});
        break;
    }
    if (tree == promised) return outcome.exitStatus == 0 ? "new" : "old";
    return Difference(tree, promised);
  }

  // "new" or "old" when the run kept the promise, else what went wrong.
  std::string Verdict(const Outcome &outcome) const {
    int failedCode = 0;
    bool failed = sscanf(outcome.status.c_str(), "failed: %d\n", &failedCode) == 1 &&
                  outcome.status == "failed: " + std::to_string(failedCode) + "\n";
    Tree tree = TreeSnapshot(app_);
    bool parked = Exists(app_ + ".bak");
    std::string why;
    switch (GetParam().kind) {
      case Kind::kPartial:
      case Kind::kComplete:
        if (outcome.exitStatus == 0 && outcome.status == "succeeded\n" && tree == newTree_)
          return "new";
        if (outcome.exitStatus == 1 && failed && tree == oldTree_) return "old";
        why = Difference(tree, outcome.exitStatus == 0 ? newTree_ : oldTree_);
        break;
      case Kind::kBackground: {
        Tree installation = TreeWithout(tree, {"updated", "updates"});
        Tree staged = TreeWithout(TreeSnapshot(app_ + "/updated"), {"updates"});
        if (outcome.exitStatus == 0 && outcome.status == "applied\n" && installation == oldTree_ &&
            staged == newTree_)
          return "new";
        if (outcome.exitStatus == 1 && failed && installation == oldTree_) return "old";
        why = installation != oldTree_ ? Difference(installation, oldTree_)
                                       : Difference(staged, newTree_);
        break;
      }
      case Kind::kReplace: {
        Tree installation = TreeWithout(tree, {"updates"});
        if (outcome.exitStatus == 0 && outcome.status == "succeeded\n" && !parked &&
            installation == newTree_)
          return "new";
        // The fallback throws the staged copy away.
        if (outcome.exitStatus == 1 && outcome.status == "pending" && !parked &&
            installation == oldTree_)
          return "old";
        why = Difference(installation, outcome.exitStatus == 0 ? newTree_ : oldTree_);
        if (parked) why += "  the installation is parked at app.bak\n";
        break;
      }
    }
    return "exit " + std::to_string(outcome.exitStatus) + ", status \"" + outcome.status + "\"\n" +
           why;
  }

  std::string run_, app_;
};

// The exceptions that a scenario may meet.
std::vector<FaultException> ExceptionsFor(const Scenario &scenario) {
  std::vector<FaultException> list = StatusFileExceptions();
  if (scenario.kind == Kind::kReplace)
    list.insert(list.end(), std::begin(kSwapExceptions), std::end(kSwapExceptions));
  if (scenario.kind != Kind::kReplace) {
    list.insert(list.end(), std::begin(kCommitExceptions), std::end(kCommitExceptions));
    list.insert(list.end(), std::begin(kRollbackExceptions), std::end(kRollbackExceptions));
  }
  return list;
}

TEST_P(FaultInjectionTest, EveryFailureEndsInTheOldOrTheNewTree) {
  const Scenario &scenario = GetParam();
  auto start = std::chrono::steady_clock::now();
  long count = 0;
  Outcome counting = Run(0, &count);
  ASSERT_EQ(Verdict(counting), "new") << counting.log;
  ASSERT_TRUE(counting.faults.empty());
  ASSERT_GT(count, 0) << "the shim counted nothing";

  const std::vector<FaultException> exceptions = ExceptionsFor(scenario);
  std::map<std::string, int> tally;
  std::map<std::string, int> reasons;
  long points = 0;
  for (long n = 1 + scenario.part; n <= count; n += scenario.parts) {
    // Slow builds (sanitizers, emulation) take every FAULT_POINT_STRIDE-th
    // point; the native build takes them all.
    if ((n - 1) % FAULT_POINT_STRIDE != 0) continue;
    ++points;
    Outcome outcome = Run(n);
    ASSERT_NE(outcome.exitStatus, -1) << "N=" << n << ": the updater did not exit normally\n"
                                      << outcome.stderrText;
    std::string verdict = Verdict(outcome);
    if (outcome.faults.empty()) {
      // The run went another way than the counting run: nothing failed.
      EXPECT_EQ(verdict, "new") << "N=" << n;
      ++tally["no fault met"];
      continue;
    }
    // A failed run explains itself, when what failed is a call that makes,
    // writes, moves, syncs or copies something, other than the log's own:
    // one of its failed calls (a first one may have a way around it, as a
    // swap's exchange has) is named in the log. A replace request that
    // falls back throws its staged copy away, and the log in it.
    const ShimFault &cause = outcome.faults.front();
    if (outcome.exitStatus != 0 && cause.changes &&
        cause.path.find("update.log") == std::string::npos && !outcome.logDiscarded) {
      const std::string told = outcome.log + outcome.stagedLog + outcome.stderrText;
      bool explained = false;
      for (const ShimFault &fault : outcome.faults)
        explained = explained || ExplainsFault(told, fault, scenario.error);
      if (!explained) {
        ADD_FAILURE() << "N=" << n << ": " << cause.call << " " << cause.path << " during \""
                      << cause.phase << "\" failed the run unexplained; log:\n"
                      << told;
        ++tally["unexplained"];
      }
    }
    if (verdict == "new" || verdict == "old") {
      EXPECT_FALSE(HasLeftovers(TreeSnapshot(app_), false));
      ++tally[verdict];
      continue;
    }
    // The earliest failed call with a listed reason explains the run: a
    // later one follows from it (renames that stop working fail a restore,
    // then the status write's rename too).
    const FaultException *listed = FirstListed(outcome.faults, exceptions);
    const ShimFault &first = outcome.faults.front();
    if (!listed) {
      ADD_FAILURE() << "N=" << n << ": " << first.call << " " << first.path << " during \""
                    << first.phase << "\" (" << outcome.faults.size()
                    << " failed calls): " << verdict << "log:\n"
                    << outcome.log;
      ++tally["unlisted"];
      continue;
    }
    if (listed->treeByExit) {
      std::string tree = TreeByExit(outcome);
      EXPECT_TRUE(tree == "new" || tree == "old")
          << "N=" << n << ": " << first.call << " " << first.path << " during \"" << first.phase
          << "\", exit " << outcome.exitStatus << ": " << tree;
    }
    ++tally["listed"];
    ++reasons[listed->reason];
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ostringstream summary;
  summary << NameOf(scenario) << ": " << points << " of " << count << " injection points; old tree "
          << tally["old"] << ", new tree " << tally["new"] << ", listed exceptions "
          << tally["listed"];
  if (tally["unlisted"]) summary << ", UNLISTED " << tally["unlisted"];
  if (tally["unexplained"]) summary << ", UNEXPLAINED " << tally["unexplained"];
  if (tally["no fault met"]) summary << ", no fault met " << tally["no fault met"];
  summary << "; " << (int)seconds << " s";
  std::cout << summary.str() << "\n";
  for (const auto &[reason, times] : reasons) std::cout << "  " << times << " x " << reason << "\n";
  RecordProperty("injection_points", (int)points);
  RecordProperty("old_tree", tally["old"]);
  RecordProperty("new_tree", tally["new"]);
  RecordProperty("listed_exceptions", tally["listed"]);
}

const char kWrites[] = "write,flush,fallocate";

// Each scenario split into its parts.
std::vector<Scenario> AllScenarios() {
  return SplitIntoParts<Scenario>({
      {"PartialEio", Kind::kPartial, "all", EIO, false, 2, 0},
      {"PartialNoSpace", Kind::kPartial, kWrites, ENOSPC, false, 1, 0},
      {"PartialRenamesStopWorking", Kind::kPartial, "rename", EIO, true, 1, 0},
      {"CompleteEio", Kind::kComplete, "all", EIO, false, 2, 0},
      {"CompleteNoSpace", Kind::kComplete, kWrites, ENOSPC, false, 1, 0},
      {"BackgroundEio", Kind::kBackground, "all", EIO, false, 4, 0},
      {"BackgroundNoSpace", Kind::kBackground, kWrites, ENOSPC, false, 1, 0},
      {"ReplaceEio", Kind::kReplace, "all", EIO, false, 2, 0},
      {"ReplaceRenamesStopWorking", Kind::kReplace, "rename", EIO, true, 1, 0},
  });
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjectionTest, testing::ValuesIn(AllScenarios()),
                         [](const testing::TestParamInfo<Scenario> &info) {
                           return NameOf(info.param);
                         });

}  // namespace

namespace {

// A real full disk: the run's directories on a small tmpfs in a private
// mount namespace. In place, the update's large new file does not fit; in
// the background, the installation fits once but not twice, so the
// staged copy fills the disk. Either way the run is undone, the log (on
// the same disk) says which write failed and why, and a background run
// takes its staged copy away so that the log and the status fit.
class FullDiskAsRoot : public TempDirTest {};

TEST_F(FullDiskAsRoot, UpdateThatRunsOutOfSpaceIsUndoneAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs in its own namespace";
  umask(022);
  ReferenceUpdatePaths reference;
  ASSERT_EQ(mkdir(Path("reference").c_str(), 0755), 0);
  // Four times the size of the disk; the rest of the tree fits easily.
  ASSERT_TRUE(WriteReferenceUpdate(Path("reference"), &reference, 4 << 20));
  const std::string disk = Path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);

  struct Case {
    const char *name;
    ReferenceKind kind;
    size_t filler;         // bytes of a file added to the installation
    const char *failedIn;  // a name on the log line of the failed write
  } cases[] = {
      {"partial", ReferenceKind::kPartial, 0, "data/large.bin"},
      {"complete", ReferenceKind::kComplete, 0, "data/large.bin"},
      {"background", ReferenceKind::kBackground, 600 << 10, "updated/data/filler.bin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = disk + "/run", result = Path("result.txt"),
                      saved = Path(std::string("saved-") + c.name);
    const ReferenceRun paths = ReferenceRunIn(run, c.kind);
    unlink(result.c_str());
    // Everything that sees the tmpfs happens in the child; what the test
    // looks at is copied out of it.
    int setup = RunInChild(
        [&]() -> int {
          if (unshare(CLONE_NEWNS) != 0) return 10;
          if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
          if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return 12;
          if (!MakeReferenceWorld(reference, c.kind, run)) return 13;
          if (c.filler && !WriteBytes(paths.app + "/data/filler.bin", std::string(c.filler, 'f')))
            return 13;
          Tree before = TreeWithout(TreeSnapshot(paths.app), {"updates"});
          int exitStatus = RunProgram(UPDATER_PROGRAM, paths.args, {"DISPLAY"});
          Tree after = TreeWithout(TreeSnapshot(paths.app), {"updates"});
          std::string outcome = std::to_string(exitStatus) +
                                (after == before ? " old tree" : " changed tree") +
                                (Exists(paths.app + "/updated") ? " staged copy left" : "");
          if (!WriteBytes(result, outcome) || !CopyTree(paths.updateDir, saved)) return 14;
          return 0;
        },
        false);
    if (setup >= 10 && setup <= 12)
      GTEST_SKIP() << "no private mount namespace here (" << setup << ")";
    ASSERT_EQ(setup, 0) << "the world could not be made on the small disk, or read back";

    EXPECT_EQ(ReadFile(result), "1 old tree");
    EXPECT_EQ(ReadFile(saved + "/update.status"), "failed: 7\n");
    std::string log = ReadFile(saved + "/update.log");
    bool named = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      named = named || (line.find(c.failedIn) != std::string::npos &&
                        line.find(", err: " + std::to_string(ENOSPC)) != std::string::npos);
    EXPECT_TRUE(named) << log;
    if (!c.filler) {
      EXPECT_NE(log.find("### execution failed\n"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("failed: 7\n"), std::string::npos) << log;
  }
}

}  // namespace
