// One updater at a time on an installation: a second updater started
// while the first runs, on the same update or on another update of the
// same installation, is refused at once and changes nothing. The locks are
// held on the run's directories themselves, and a callback does not
// inherit them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "held_run.h"
#include "test_support.h"
#include "update_trees.h"
#include "updater_program_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous enough for a run under emulation.
constexpr std::chrono::seconds kDeadline(60);

class UpdateLockTest : public UpdaterProgramTest {
 protected:
  void TearDown() override {
    if (release_ >= 0) close(release_);
    if (first_ > 0) {
      kill(first_, SIGKILL);
      waitpid(first_, nullptr, 0);
    }
    UpdaterProgramTest::TearDown();
  }

  // Starts the updater on the update and the installation, held before
  // its work: the process it is told to wait for is its own child, which
  // lives until ReleaseFirst.
  void StartFirst() {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pid_t waited = fork();
      if (waited == 0) {
        close(fds[1]);
        char byte;
        while (read(fds[0], &byte, 1) > 0) {
        }
        _exit(0);
      }
      // The updater takes this process's place and so is the parent of
      // the process it waits for.
      std::string waitPid = std::to_string(waited);
      unsetenv("DISPLAY");
      execl(UPDATER_PROGRAM, UPDATER_PROGRAM, updateDir_.c_str(), appDir_.c_str(), waitPid.c_str(),
            (char *)nullptr);
      _exit(127);
    }
    close(fds[0]);
    release_ = fds[1];
    first_ = pid;
  }

  // Starts the updater with args, held by the hold shim just before it
  // first opens holdPath. True once it is held there; false when it ended
  // before (its standard error is in "first.txt") or did not get there in
  // time.
  bool StartHeld(const std::vector<std::string> &args, const std::string &holdPath) {
    HeldRun run;
    bool held = StartHeldRun(&run, HOLD_SHIM, UPDATER_PROGRAM, args, holdPath, Path("hold.pipe"),
                             Path("first.txt"));
    first_ = run.pid;
    release_ = run.release;
    return held;
  }

  void ReleaseFirst() {
    close(release_);
    release_ = -1;
  }

  // The first updater's exit status, or -1 when it did not exit normally
  // before the deadline (it is killed then).
  int WaitForFirst() {
    Clock::time_point deadline = Clock::now() + kDeadline;
    int status = 0;
    while (waitpid(first_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(first_, SIGKILL);
        waitpid(first_, nullptr, 0);
        first_ = -1;
        return -1;
      }
      usleep(10000);
    }
    first_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Polls until the status file reads the text; false at the deadline.
  bool StatusBecomes(const std::string &text) {
    Clock::time_point deadline = Clock::now() + kDeadline;
    while (Status() != text) {
      if (Clock::now() > deadline) return false;
      usleep(10000);
    }
    return true;
  }

  int release_ = -1;
  pid_t first_ = -1;
};

// The second updater, whatever its mode, fails at once with its own line
// on standard error and leaves the first one's status, log and
// installation alone; the first then completes normally.
TEST_F(UpdateLockTest, SecondUpdaterOnTheSameUpdateIsRefusedWhileTheFirstRuns) {
  struct Case {
    const char *mode;
    std::vector<std::string> more;  // after the update directory
  } cases[] = {
      {"normal update", {"APP"}},
      {"background update", {"APP/updated", "-1"}},
      {"replace request", {"APP/updated", "0/replace"}},
  };
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    unlink((updateDir_ + "/update.status").c_str());
    unlink(App("data/new.txt").c_str());
    StartFirst();
    // The first takes the lock before it writes its status.
    ASSERT_TRUE(StatusBecomes("applying"));
    const std::string log = UpdateLog();

    std::vector<std::string> args = {updateDir_};
    for (const std::string &arg : c.more)
      args.push_back(arg.compare(0, 3, "APP") == 0 ? appDir_ + arg.substr(3) : arg);
    EXPECT_EQ(RunProgram(UPDATER_PROGRAM, args, {"DISPLAY"}, Path("second.txt")), 1);
    EXPECT_EQ(ReadFile(Path("second.txt")),
              "updater: another update is running: " + updateDir_ + ", failed: 45\n");
    EXPECT_EQ(Status(), "applying");
    EXPECT_EQ(UpdateLog(), log);
    EXPECT_EQ(TreeSnapshot(appDir_), before);

    ReleaseFirst();
    EXPECT_EQ(WaitForFirst(), 0);
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
    std::string firstLog = UpdateLog();
    EXPECT_EQ(firstLog.find("SOURCE DIRECTORY " + updateDir_ + "\n"), 0u) << firstLog;
    EXPECT_NE(firstLog.find("\nsucceeded\ncalling QuitProgressUI\n"), std::string::npos)
        << firstLog;
  }
}

// The callback starts without the lock: an update it runs at once on the
// same update goes ahead.
TEST_F(UpdateLockTest, CallbackDoesNotHoldTheLock) {
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  std::string script = std::string("\"") + UPDATER_PROGRAM + "\" \"" + updateDir_ + "\" \"" +
                       appDir_ + "\" 2> \"" + Path("nested.txt") + "\"";
  EXPECT_EQ(Run({"0", dir_, "/bin/sh", "-c", script}, {"DISPLAY"}), 0)
      << ReadFile(Path("nested.txt"));
  EXPECT_EQ(ReadFile(Path("nested.txt")), "");
  EXPECT_EQ(Status(), "succeeded\n");
}

// A missing update directory is made, as the status file would make it;
// the lock needs no file of its own, so the run leaves only its status and
// log there.
TEST_F(UpdateLockTest, MissingUpdateDirectoryIsMadeAndHoldsNoLockFile) {
  updateDir_ = Path("new/update");
  EXPECT_EQ(Run({}, {"DISPLAY"}), 1);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_NE(UpdateLog().find("failed: 6\n"), std::string::npos);
  EXPECT_EQ(ModeOf(updateDir_), S_IFDIR | 0755);
  std::vector<std::string> names;
  for (const auto &entry : TreeSnapshot(updateDir_)) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"update.log", "update.status"}));
}

// The directories that exist are locked before a missing one is made: a
// run refused at its installation has not made its update directory.
TEST_F(UpdateLockTest, RunRefusedAtItsInstallationMakesNothing) {
  updateDir_ = Path("new/update");
  int held = open(appDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::map<std::string, std::string> before = TreeSnapshot(dir_);
  EXPECT_EQ(Run({}, {"DISPLAY"}), 1);
  close(held);
  EXPECT_EQ(ReadFile(Path("stderr.txt")),
            "updater: another update is running: " + appDir_ + ", failed: 45\n");
  EXPECT_EQ(TreeWithout(TreeSnapshot(dir_), {"stderr.txt"}), before);
}

// A replace request whose apply-to directory has no parent has no
// installation directory: it stops before it makes or writes anything,
// its update directory included.
TEST_F(UpdateLockTest, ReplaceRequestWithoutAnInstallationDirectoryMakesNothing) {
  updateDir_ = Path("new/update");
  const std::map<std::string, std::string> before = TreeSnapshot(dir_);
  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, {updateDir_, "updated", "0/replace"}, {"DISPLAY"},
                       Path("stderr.txt"), dir_),
            1);
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "Could not get the installation directory\n");
  EXPECT_EQ(TreeWithout(TreeSnapshot(dir_), {"stderr.txt"}), before);
}

// A directory of the run that cannot be opened is a refusal too, naming
// it: nothing is written.
TEST_F(UpdateLockTest, DirectoryThatCannotBeOpenedIsRefusedWithoutWritingAnything) {
  struct Case {
    const char *what;
    const char *updateDir;  // relative to the test's directory
    const char *appDir;
    const char *refused;
  } cases[] = {
      {"update directory below a file", "file/update", "app", "file/update"},
      {"installation below a file", "update", "file/app", "file/app"},
  };
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  WriteFile(Path("file"), "a file, not a folder");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    updateDir_ = Path(c.updateDir);
    appDir_ = Path(c.appDir);
    const std::map<std::string, std::string> before =
        TreeWithout(TreeSnapshot(dir_), {"stderr.txt"});
    EXPECT_EQ(Run({}, {"DISPLAY"}), 1);
    EXPECT_EQ(ReadFile(Path("stderr.txt")), "updater: cannot lock the update: " + Path(c.refused) +
                                                ", err: " + std::to_string(ENOTDIR) +
                                                ", failed: 7\n");
    EXPECT_EQ(TreeWithout(TreeSnapshot(dir_), {"stderr.txt"}), before);
  }
}

// The same directory named twice (here the update directory is a link to
// the installation) is locked once: the run does not refuse itself.
TEST_F(UpdateLockTest, UpdateDirectoryThatIsTheInstallationIsLockedOnce) {
  ASSERT_EQ(symlink(appDir_.c_str(), Path("app-link").c_str()), 0);
  updateDir_ = Path("app-link");
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  EXPECT_EQ(Run({}, {"DISPLAY"}), 0) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "");
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
}

// ---- one updater per installation ----

enum class Mode { kNormal, kBackground, kReplace };

// The arguments of a run in the mode, with its update at update, on the
// installation at app.
std::vector<std::string> ArgsFor(Mode mode, const std::string &update, const std::string &app) {
  switch (mode) {
    case Mode::kNormal:
      return {update, app};
    case Mode::kBackground:
      return {update, app + "/updated", "-1"};
    case Mode::kReplace:
      return {update, app + "/updated", "0/replace"};
  }
  return {};
}

// A staged copy of the installation with the update's new file, as a
// background update leaves it for the replace request.
void MakeStagedCopy(const std::string &app, const std::string &staging) {
  ASSERT_TRUE(CopyTree(app, staging));
  WriteFile(staging + "/data/new.txt", "new");
  ASSERT_EQ(rename(staging.c_str(), (app + "/updated").c_str()), 0);
}

struct Pair {
  const char *name;
  Mode first;   // held inside its run
  Mode second;  // started meanwhile, with another update directory
};

void PrintTo(const Pair &pair, std::ostream *out) { *out << pair.name; }

class TwoUpdatesOfOneInstallation : public UpdateLockTest,
                                    public testing::WithParamInterface<Pair> {};

// The second updater has an update directory of its own, so nothing about
// the update stops it: the installation does. It fails at once naming
// the installation and changes nothing, neither the first run's files
// nor its own; the first then completes normally.
TEST_P(TwoUpdatesOfOneInstallation, SecondIsRefusedNamingTheInstallation) {
  const Pair &pair = GetParam();
  const std::string secondUpdate = Path("update2");
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  ASSERT_EQ(mkdir(secondUpdate.c_str(), 0755), 0);
  ASSERT_TRUE(WriteBytes(secondUpdate + "/update.qar",
                         BuildArchive({Item("updatev2.manifest", "add \"data/other.txt\"\n"),
                                       Item("data/other.txt", "other")})));
  // A background update is held as it opens its archive, after it has
  // emptied its staged copy; a replace request as it marks its staged copy,
  // before anything moves.
  std::string holdPath = updateDir_ + "/update.qar";
  if (pair.first == Mode::kReplace) {
    ASSERT_NO_FATAL_FAILURE(MakeStagedCopy(appDir_, Path("staging")));
    holdPath = App("updated/updating/replace.journal");
  }
  ASSERT_TRUE(StartHeld(ArgsFor(pair.first, updateDir_, appDir_), holdPath))
      << ReadFile(Path("first.txt"));
  const std::map<std::string, std::string> before = TreeSnapshot(dir_);

  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, ArgsFor(pair.second, secondUpdate, appDir_), {"DISPLAY"},
                       Path("second.txt")),
            1);
  EXPECT_EQ(ReadFile(Path("second.txt")),
            "updater: another update is running: " + appDir_ + ", failed: 45\n");
  EXPECT_EQ(Difference(TreeWithout(TreeSnapshot(dir_), {"second.txt"}), before), "");

  ReleaseFirst();
  EXPECT_EQ(WaitForFirst(), 0) << ReadFile(Path("first.txt"));
  switch (pair.first) {
    case Mode::kNormal:
      EXPECT_EQ(Status(), "succeeded\n");
      EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
      break;
    case Mode::kBackground:
      EXPECT_EQ(Status(), "applied\n");
      EXPECT_EQ(ReadFile(App("updated/data/new.txt")), "new");
      break;
    case Mode::kReplace:
      EXPECT_EQ(Status(), "succeeded\n");
      EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
      EXPECT_FALSE(Exists(App("updated")));
      EXPECT_FALSE(Exists(appDir_ + ".bak"));
      break;
  }
  EXPECT_FALSE(Exists(App("data/other.txt")));
  EXPECT_FALSE(Exists(secondUpdate + "/update.status"));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, TwoUpdatesOfOneInstallation,
    testing::Values(Pair{"NormalWhileNormal", Mode::kNormal, Mode::kNormal},
                    Pair{"BackgroundWhileNormal", Mode::kNormal, Mode::kBackground},
                    Pair{"ReplaceWhileBackground", Mode::kBackground, Mode::kReplace},
                    Pair{"NormalWhileReplace", Mode::kReplace, Mode::kNormal}),
    [](const testing::TestParamInfo<Pair> &info) { return info.param.name; });

// What stands in the installation's place and beside it before the run.
enum class World {
  kPlain,         // the installation alone
  kStaged,        // with a staged copy "updated" in it
  kParked,        // staged, and a parked installation "app.bak" beside it
  kParkedAsLink,  // staged, and "app.bak" a link to the directory "elsewhere"
  kStagedAsLink,  // "updated" a link to the directory "elsewhere"
};

struct HeldDir {
  const char *name;
  Mode mode;
  bool osUpdate;
  World world;
  const char *held;     // the directory the test locks, relative to its directory
  const char *refused;  // the directory the refusal names; none: the run goes on
};

void PrintTo(const HeldDir &row, std::ostream *out) { *out << row.name; }

class LockedDirectoryOfTheRun : public UpdateLockTest,
                                public testing::WithParamInterface<HeldDir> {};

// The test holds one directory's lock as another updater would: a run
// whose lock set holds that directory is refused naming it and changes
// nothing; one whose lock set leaves it out goes on. A link at the name
// of the staged copy or of the parked tree is not followed: what it
// points to is no part of this installation.
TEST_P(LockedDirectoryOfTheRun, RefusesTheRunThatLocksIt) {
  const HeldDir &row = GetParam();
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  if (row.world != World::kPlain && row.world != World::kStagedAsLink) {
    ASSERT_NO_FATAL_FAILURE(MakeStagedCopy(appDir_, Path("staging")));
  }
  if (row.world == World::kParked) {
    ASSERT_EQ(mkdir((appDir_ + ".bak").c_str(), 0755), 0);
  }
  if (row.world == World::kParkedAsLink || row.world == World::kStagedAsLink) {
    ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
    const std::string link = row.world == World::kParkedAsLink ? appDir_ + ".bak" : App("updated");
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), link.c_str()), 0);
  }
  int held = open(Path(row.held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::map<std::string, std::string> before = TreeSnapshot(dir_);

  std::vector<std::string> environment = {"DISPLAY"};
  if (row.osUpdate) environment.push_back("KORU_OS_UPDATE=1");
  int exitStatus = RunProgram(UPDATER_PROGRAM, ArgsFor(row.mode, updateDir_, appDir_), environment,
                              Path("stderr.txt"));
  close(held);
  if (row.refused) {
    EXPECT_EQ(exitStatus, 1);
    EXPECT_EQ(ReadFile(Path("stderr.txt")),
              "updater: another update is running: " + Path(row.refused) + ", failed: 45\n");
    EXPECT_EQ(Difference(TreeWithout(TreeSnapshot(dir_), {"stderr.txt"}), before), "");
  } else {
    // Whatever the request then makes of what it finds, no lock stopped
    // it: it went on to record an outcome.
    EXPECT_EQ(ReadFile(Path("stderr.txt")), "");
    EXPECT_NE(Status(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    LockSets, LockedDirectoryOfTheRun,
    testing::Values(
        HeldDir{"NormalUpdateInstallation", Mode::kNormal, false, World::kPlain, "app", "app"},
        HeldDir{"BackgroundUpdateInstallationItCopies", Mode::kBackground, false, World::kPlain,
                "app", "app"},
        HeldDir{"BackgroundUpdateStagedCopyBeforeItIsEmptied", Mode::kBackground, false,
                World::kStaged, "app/updated", "app/updated"},
        HeldDir{"BackgroundOsUpdateApplyToDirectory", Mode::kBackground, true, World::kStaged,
                "app/updated", "app/updated"},
        HeldDir{"ReplaceRequestInstallation", Mode::kReplace, false, World::kStaged, "app", "app"},
        HeldDir{"ReplaceRequestStagedCopy", Mode::kReplace, false, World::kStaged, "app/updated",
                "app/updated"},
        HeldDir{"ReplaceRequestParkedInstallation", Mode::kReplace, false, World::kParked,
                "app.bak", "app.bak"},
        HeldDir{"ReplaceRequestLinkAtTheParkedName", Mode::kReplace, false, World::kParkedAsLink,
                "elsewhere", nullptr},
        HeldDir{"ReplaceRequestLinkAtTheStagedName", Mode::kReplace, false, World::kStagedAsLink,
                "elsewhere", nullptr}),
    [](const testing::TestParamInfo<HeldDir> &info) { return info.param.name; });

// As root: a tree at the parked name that belongs to another user is not
// one that a swap of this updater parked there, and is not locked: its
// holder does not stop the run, which then refuses the tree (54) and
// leaves it where it is.
class UpdateLockAsRoot : public UpdateLockTest {};

TEST_F(UpdateLockAsRoot, ParkedTreeOfAnotherUserIsNotLocked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  ASSERT_NO_FATAL_FAILURE(MakeStagedCopy(appDir_, Path("staging")));
  const std::string parked = appDir_ + ".bak";
  ASSERT_EQ(mkdir(parked.c_str(), 0755), 0);
  ASSERT_EQ(chown(parked.c_str(), kNobodyUid, kNobodyGid), 0);
  int held = open(parked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  int exitStatus = RunProgram(UPDATER_PROGRAM, ArgsFor(Mode::kReplace, updateDir_, appDir_),
                              {"DISPLAY"}, Path("stderr.txt"));
  close(held);
  EXPECT_EQ(exitStatus, 1) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "");
  EXPECT_EQ(Status(), "failed: 54\n");
  EXPECT_TRUE(Exists(parked));
}

// As an unprivileged user, in an update directory that it may not write
// or not even read: the run stops before writing anything. One it can read
// is locked, and the run stops at its status file; one it cannot read
// cannot be opened for its lock.
class UpdateLockAsNobody : public UpdateLockTest {};

TEST_F(UpdateLockAsNobody, UpdateDirectoryItMayNotWriteChangesNothing) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *what;
    mode_t mode;  // of the update directory, which root owns
    std::string err;
  } cases[] = {
      {"readable", 0755, ""},
      {"unreadable", 0711,
       "updater: cannot lock the update: " + updateDir_ + ", err: " + std::to_string(EACCES) +
           ", failed: 7\n"},
  };
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  ASSERT_EQ(system(("chown -R 65534:65534 '" + appDir_ + "'").c_str()), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(updateDir_.c_str(), c.mode), 0);
    const std::map<std::string, std::string> before =
        TreeWithout(TreeSnapshot(dir_), {"stderr.txt"});
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     UPDATER_PROGRAM, updateDir_,      appDir_};
    EXPECT_EQ(RunProgram("/usr/bin/setpriv", args, {"DISPLAY"}, Path("stderr.txt")), 1);
    EXPECT_EQ(ReadFile(Path("stderr.txt")), c.err);
    EXPECT_EQ(TreeWithout(TreeSnapshot(dir_), {"stderr.txt"}), before);
  }
}

}  // namespace
