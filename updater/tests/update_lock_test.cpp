// One updater at a time on an update: a second updater started while the
// first runs is refused at once and changes nothing; the lock is the
// update directory's "update.lock", which a callback does not inherit.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "test_support.h"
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
// the lock file is the owner's alone and stays after the run.
TEST_F(UpdateLockTest, MissingUpdateDirectoryIsMadeAndTheLockFileStays) {
  updateDir_ = Path("new/update");
  EXPECT_EQ(Run({}, {"DISPLAY"}), 1);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(ModeOf(updateDir_ + "/update.lock"), S_IFREG | 0600);
  EXPECT_NE(UpdateLog().find("failed: 6\n"), std::string::npos);
}

// A lock file that cannot be made or opened, here a link at its name, is
// a refusal too: nothing is written, and the link's target is untouched.
TEST_F(UpdateLockTest, LinkAtTheLockFileIsRefusedWithoutWritingAnything) {
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  WriteFile(Path("victim"), "the victim's own", 0644);
  ASSERT_EQ(symlink(Path("victim").c_str(), (updateDir_ + "/update.lock").c_str()), 0);
  const std::map<std::string, std::string> before = TreeSnapshot(dir_);
  EXPECT_EQ(Run({}, {"DISPLAY"}), 1);
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "updater: cannot lock the update: " + updateDir_ +
                                              ", err: " + std::to_string(ELOOP) + ", failed: 7\n");
  EXPECT_EQ(TreeWithout(TreeSnapshot(dir_), {"stderr.txt"}), before);
}

// As an unprivileged user in an update directory that it may not write,
// the updater cannot make the lock file and stops before writing anything.
class UpdateLockAsNobody : public UpdateLockTest {};

TEST_F(UpdateLockAsNobody, UnwritableUpdateDirectoryIsRefused) {
  SKIP_UNLESS_ROOT();
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  ASSERT_EQ(system(("chown -R 65534:65534 '" + appDir_ + "'").c_str()), 0);
  const std::map<std::string, std::string> before = TreeSnapshot(dir_);
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   UPDATER_PROGRAM, updateDir_,      appDir_};
  EXPECT_EQ(RunProgram("/usr/bin/setpriv", args, {"DISPLAY"}, Path("stderr.txt")), 1);
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "updater: cannot lock the update: " + updateDir_ +
                                              ", err: " + std::to_string(EACCES) + ", failed: 7\n");
  EXPECT_EQ(TreeWithout(TreeSnapshot(dir_), {"stderr.txt"}), before);
}

}  // namespace
