#include "driver/status_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "test_support.h"

namespace {

class StatusFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    updateDirText_ = Path("update");
  }
  std::string StatusPath() const { return updateDirText_ + "/update.status"; }
  std::string WorkingPath() const { return updateDirText_ + "/update.status.new"; }

  std::string updateDirText_;
};

// Each text is the whole file, byte for byte, with no terminator added;
// a shorter text replaces a longer one completely. A new file gets mode
// 0666 less the umask, and the working file does not stay.
TEST_F(StatusFileTest, WritesExactlyTheTextOverWhatWasThere) {
  const char *texts[] = {"applying",    "succeeded\n",  "applied\n",
                         "failed: 6\n", "failed: -1\n", "pending"};
  mode_t umaskBefore = umask(027);
  for (const char *text : texts) {
    unlink(StatusPath().c_str());
    ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), "failed: 1234567\n"));
    ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), text)) << text;
    EXPECT_EQ(ReadFile(StatusPath()), text);
    EXPECT_EQ(ModeOf(StatusPath()), S_IFREG | 0640) << text;
    EXPECT_FALSE(Exists(WorkingPath())) << text;
  }
  umask(umaskBefore);
}

// A status file that is there keeps its mode, and as root its owner,
// when its text is replaced: the application may read it as another
// user.
TEST_F(StatusFileTest, ReplacedFileKeepsTheModeAndOwnerOfTheOldOne) {
  ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  ASSERT_EQ(chmod(StatusPath().c_str(), 0604), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(StatusPath().c_str(), 65534, 65534), 0);
  }
  mode_t umaskBefore = umask(077);
  ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), "succeeded\n"));
  umask(umaskBefore);
  EXPECT_EQ(ReadFile(StatusPath()), "succeeded\n");
  EXPECT_EQ(ModeOf(StatusPath()), S_IFREG | 0604);
  struct stat st;
  ASSERT_EQ(stat(StatusPath().c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

// What an interrupted write left at the working name (a file, a link to
// another file or to nowhere) is cleared away, never written through.
TEST_F(StatusFileTest, ClearsWhatStandsAtTheWorkingName) {
  ASSERT_EQ(mkdir(Path("update").c_str(), 0755), 0);
  WriteFile(Path("victim"), "the victim's own");
  struct Case {
    const char *what;
    std::string linkTarget;  // empty: a leftover file
  } cases[] = {
      {"a leftover file", ""},
      {"a link to a file", Path("victim")},
      {"a link to nowhere", Path("nowhere")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.linkTarget.empty())
      WriteFile(WorkingPath(), "succe");  // a write cut short
    else
      ASSERT_EQ(symlink(c.linkTarget.c_str(), WorkingPath().c_str()), 0);
    ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), "applying"));
    EXPECT_EQ(ReadFile(StatusPath()), "applying");
    EXPECT_FALSE(Exists(WorkingPath()));
  }
  EXPECT_EQ(ReadFile(Path("victim")), "the victim's own");
  EXPECT_FALSE(Exists(Path("nowhere")));
}

TEST_F(StatusFileTest, CreatesMissingUpdateDirectories) {
  updateDirText_ = Path("a/b/update");
  ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  EXPECT_EQ(ReadFile(StatusPath()), "applying");
  EXPECT_TRUE(S_ISDIR(ModeOf(Path("a/b"))));
}

TEST_F(StatusFileTest, FailsWhenTheDirectoryCannotBeMade) {
  WriteFile(Path("blocker"), "a file where a directory belongs");
  updateDirText_ = Path("blocker/update");
  EXPECT_FALSE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  // ensure_parent_dir reports the directory it could not make.
  EXPECT_EQ(LogText(), "ensure_parent_dir: failed to create directory: " + Path("blocker/update") +
                           ", err: 20\n");
}

// Neither the working file nor the status file can be put in place: a
// folder stands at one of the names. The status folder holds what it held.
TEST_F(StatusFileTest, FailsWhenTheFileCannotBePutInPlace) {
  ASSERT_EQ(mkdir(Path("update").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(StatusPath().c_str(), 0755), 0);
  EXPECT_FALSE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  EXPECT_TRUE(S_ISDIR(ModeOf(StatusPath())));
  EXPECT_FALSE(Exists(WorkingPath()));

  ASSERT_EQ(rmdir(StatusPath().c_str()), 0);
  WriteFile(StatusPath(), "pending");
  ASSERT_EQ(mkdir(WorkingPath().c_str(), 0755), 0);
  EXPECT_FALSE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  EXPECT_EQ(ReadFile(StatusPath()), "pending");
  EXPECT_TRUE(S_ISDIR(ModeOf(WorkingPath())));
}

// A write that fails must not count as a written status, and must not
// touch the status that stood: the half-written working file goes. A
// file-size limit of 0 bytes (in a child, with its signal ignored) makes
// the write fail.
TEST_F(StatusFileTest, FailsWhenTheBytesCannotBeWritten) {
  ASSERT_TRUE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  int written = RunInChild(
      [this] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) return 2;
        return WriteStatusFile(updateDirText_.c_str(), "succeeded\n") ? 1 : 0;
      },
      false);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(ReadFile(StatusPath()), "applying");
  EXPECT_FALSE(Exists(WorkingPath()));
}

// A link at the status file's name is never written through, whether it
// points to a file or nowhere: the status takes the link's place.
TEST_F(StatusFileTest, NeverWritesThroughALink) {
  ASSERT_EQ(mkdir(Path("update").c_str(), 0755), 0);
  WriteFile(Path("victim"), "the victim's own");
  for (const std::string &target : {Path("victim"), Path("nowhere")}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(symlink(target.c_str(), StatusPath().c_str()), 0);
    EXPECT_TRUE(WriteStatusFile(updateDirText_.c_str(), "applying"));
    EXPECT_EQ(ModeOf(StatusPath()) & S_IFMT, (mode_t)S_IFREG);
    EXPECT_EQ(ReadFile(StatusPath()), "applying");
    ASSERT_EQ(unlink(StatusPath().c_str()), 0);
  }
  EXPECT_EQ(ReadFile(Path("victim")), "the victim's own");
  EXPECT_FALSE(Exists(Path("nowhere")));
}

// A status path that would be cut is refused: the cut working name could
// be another file, which clearing it would remove.
TEST_F(StatusFileTest, RefusesAPathThatWouldBeCut) {
  // "/update.status" fits the buffer after this folder, "/update.status.new"
  // does not; the cut working name is the status file's own.
  updateDirText_ = Path(LongRelativePath(dir_, 1023 - dir_.size() - 1 - 14));
  ASSERT_EQ(mkdir(updateDirText_.c_str(), 0755), 0);
  ASSERT_EQ(StatusPath().size(), 1023u);
  WriteFile(StatusPath(), "pending");
  EXPECT_FALSE(WriteStatusFile(updateDirText_.c_str(), "applying"));
  EXPECT_EQ(ReadFile(StatusPath()), "pending");
}

// ---- a killed updater ----

// One run of the updater program with the fault library preloaded.
struct KilledRun {
  Outcome outcome;
  std::string status;  // the status file afterwards
  std::string killed;  // the call it was killed before: call, path, phase
  long count;          // the calls counted, when it exited; else -1
};

// Runs the updater on a fresh installation and update in the folder
// world, with the status that an earlier run left, killed before its
// killAt-th call that changes the disk in the update directory (0: never).
KilledRun RunUpdaterKilledAt(const std::string &world, const std::string &earlier, long killAt) {
  for (const char *dir : {"", "/app", "/app/data", "/update"})
    EXPECT_EQ(mkdir((world + dir).c_str(), 0755), 0) << world << dir;
  WriteFile(world + "/app/data/old.txt", "old data");
  EXPECT_TRUE(WriteBytes(world + "/update/update.qar",
                         BuildArchive({Item("updatev2.manifest", "add \"data/old.txt\"\n"),
                                       Item("data/old.txt", "new data")})));
  WriteFile(world + "/update/update.status", earlier);

  Launch launch;
  launch.environment = {
      "LD_PRELOAD=" FAULT_SHIM,
      "FAULT_DIRS=update=" + world + "/update",
      "FAULT_CALLS=all",
      "FAULT_KILL=1",
      "FAULT_AT=" + std::to_string(killAt),
      "FAULT_REPORT_FILE=" + world + "/report.txt",
      "FAULT_COUNT_FILE=" + world + "/count.txt",
      "FAULT_STICKY",
      "FAULT_ERRNO",
      "DISPLAY",
      // The library comes before the sanitizer runtime in the search order.
      "ASAN_OPTIONS=" + AsanOptionsWithPreload(),
  };
  KilledRun run;
  run.outcome = RunProgram(UPDATER_PROGRAM, {world + "/update", world + "/app"}, launch);
  run.status = ReadFile(world + "/update/update.status");
  run.killed = ReadFile(world + "/report.txt");
  const std::string count = world + "/count.txt";
  run.count = Exists(count) ? atol(ReadFile(count).c_str()) : -1;
  return run;
}

// The path field of the fault library's report line.
std::string PathOf(const std::string &report) {
  size_t start = report.find('\t');
  if (start == std::string::npos) return "";
  return report.substr(start + 1, report.find('\t', start + 1) - start - 1);
}

// The updater killed before each of its calls that change the disk in the
// update directory; after each kill at a call on the status file or its
// working name, the status file must hold a whole text that stood there
// before that call: what an earlier run left, or "applying", never nothing
// and never part of a text. A later kill never leaves an older text.
TEST_F(StatusFileTest, AKilledUpdaterLeavesAWholeEarlierText) {
  const std::string earlier = "failed: 7\n";
  const std::vector<std::string> order = {earlier, "applying"};

  KilledRun finished = RunUpdaterKilledAt(Path("run0"), earlier, 0);
  ASSERT_EQ(finished.outcome.status, 0) << finished.outcome.err;
  ASSERT_EQ(finished.status, "succeeded\n");
  ASSERT_GT(finished.count, 0) << "the library counted nothing";

  size_t reached = 0;  // the latest of the texts in order that a kill left
  std::vector<std::string> seen;
  for (long n = 1; n <= finished.count; ++n) {
    KilledRun run = RunUpdaterKilledAt(Path("run" + std::to_string(n)), earlier, n);
    ASSERT_EQ(run.outcome.signal, SIGKILL) << "N=" << n << ": not killed\n" << run.outcome.err;
    if (PathOf(run.killed).rfind("update/update.status", 0) != 0) continue;
    SCOPED_TRACE("N=" + std::to_string(n) + ", killed before " + run.killed);
    seen.push_back(run.status);
    size_t at = 0;
    while (at < order.size() && order[at] != run.status) ++at;
    ASSERT_LT(at, order.size()) << "the status is \"" << run.status << "\"";
    EXPECT_GE(at, reached) << "the status went back to \"" << run.status << "\"";
    reached = at;
  }
  std::cout << seen.size() << " of " << finished.count
            << " kill points in the update directory met the status file's calls\n";
  // Both writes were met: the one of "applying" and the one of the outcome.
  ASSERT_FALSE(seen.empty()) << "no kill met the status file";
  EXPECT_EQ(seen.front(), earlier);
  EXPECT_EQ(seen.back(), "applying");
}

}  // namespace
