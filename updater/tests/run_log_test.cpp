// The update log as a process sees it: each case runs in a child that
// opens the log its own way and exits without closing it, so the exit
// handler is what brings the lines to the file.
#include "base/run_log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "test_support.h"

namespace {

class RunLogTest : public TempDirTest {
 protected:
  // Runs body in a child that starts with the log closed and ends with
  // exit(0), leaving the closing of the log to the exit handler.
  void InChildExitingOpen(const std::function<void()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RunLog::Instance().Close();
      body();
      exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(RunLogTest, LinesAndWarningsReachTheFileAtExit) {
  std::string dir = Path("");
  InChildExitingOpen([&] {
    RunLog::Instance().Open(dir.c_str(), "update.log", nullptr, false);
    RunLog::Instance().Write("SOURCE DIRECTORY %s", "/u");
    RunLog::Instance().WriteWarning("low on %s: %d", "space", 3);
    RunLog::Instance().Write("failed: %d", -1);
  });
  EXPECT_EQ(ReadFile(Path("update.log")),
            "SOURCE DIRECTORY /u\n*** Warning: low on space: 3***\nfailed: -1\n");
}

// The log's exit handler closes it: lines reach the file, and a handler
// that runs after it can no longer write.
TEST_F(RunLogTest, ExitHandlerClosesTheLogOfAFreshProcess) {
  std::string dir = Path("");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(RUN_LOG_EXIT_HELPER, RUN_LOG_EXIT_HELPER, dir.c_str(), (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(Path("update.log")), "written before exit\n");
}

TEST_F(RunLogTest, AppendKeepsOldContentAndWriteTruncates) {
  struct Case {
    bool append;
    const char *expected;
  } cases[] = {{true, "old line\nnew line\n"}, {false, "new line\n"}};
  for (const Case &c : cases) {
    WriteFile(Path("update.log"), "old line\n");
    std::string dir = Path("");
    InChildExitingOpen([&] {
      RunLog::Instance().Open(dir.c_str(), "update.log", nullptr, c.append);
      RunLog::Instance().Write("new line");
    });
    EXPECT_EQ(ReadFile(Path("update.log")), c.expected) << "append " << c.append;
  }
}

// A replace request logs to "last-update.log" when it exists, else to
// "update.log", which is created when missing; the same whether the folder
// is named whole or reached below another one.
TEST_F(RunLogTest, AlternateNameUsedOnlyWhenTheFileIsMissing) {
  struct Case {
    bool lastExists, updateExists;
    const char *lastAfter, *updateAfter;  // nullptr: the file must not exist
  } cases[] = {
      {true, true, "before\nline\n", "before\n"},
      {true, false, "before\nline\n", nullptr},
      {false, true, nullptr, "before\nline\n"},
      {false, false, nullptr, "line\n"},
  };
  for (bool below : {false, true}) {
    for (const Case &c : cases) {
      std::string dir = Path("updates");
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      if (c.lastExists) WriteFile(dir + "/last-update.log", "before\n");
      if (c.updateExists) WriteFile(dir + "/update.log", "before\n");
      InChildExitingOpen([&] {
        if (below)
          RunLog::Instance().OpenBelow(dir_.c_str(), "updates", "last-update.log", "update.log",
                                       true);
        else
          RunLog::Instance().Open(dir.c_str(), "last-update.log", "update.log", true);
        RunLog::Instance().Write("line");
      });
      SCOPED_TRACE(testing::Message() << "below " << below << " last " << c.lastExists << " update "
                                      << c.updateExists);
      if (c.lastAfter)
        EXPECT_EQ(ReadFile(dir + "/last-update.log"), c.lastAfter);
      else
        EXPECT_FALSE(Exists(dir + "/last-update.log"));
      if (c.updateAfter)
        EXPECT_EQ(ReadFile(dir + "/update.log"), c.updateAfter);
      else
        EXPECT_FALSE(Exists(dir + "/update.log"));
      ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
  }
}

// A link at the log's name is never written through, in either mode: the
// log stays closed and what the link points to keeps its content.
TEST_F(RunLogTest, NeverWritesThroughALink) {
  std::string dir = Path("");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("update.log").c_str()), 0);
  for (bool append : {false, true}) {
    WriteFile(Path("victim"), "the victim's own\n");
    InChildExitingOpen([&] {
      RunLog::Instance().Open(dir.c_str(), "update.log", nullptr, append);
      RunLog::Instance().Write("line");
    });
    EXPECT_EQ(ReadFile(Path("victim")), "the victim's own\n") << "append " << append;
  }
  ASSERT_EQ(unlink(Path("victim").c_str()), 0);
  InChildExitingOpen([&] {
    RunLog::Instance().Open(dir.c_str(), "update.log", nullptr, false);
    RunLog::Instance().Write("line");
  });
  EXPECT_FALSE(Exists(Path("victim")));
}

// The folders below the named one are never entered through a link: a
// link at any of them, to a folder of the same shape, leaves the log
// closed and that folder as it was. A log path that would not fit the
// buffer is refused, not cut.
TEST_F(RunLogTest, OpenBelowNeverEntersALinkedFolder) {
  struct Case {
    const char *linked;  // the folder that is a link; nullptr: none
    bool opens;
  } cases[] = {{nullptr, true}, {"updated", false}, {"updated/updates", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.linked ? c.linked : "no link");
    for (const char *dir :
         {"inst", "inst/updated", "inst/updated/updates", "elsewhere", "elsewhere/updates"})
      ASSERT_EQ(mkdir(Path(dir).c_str(), 0755), 0) << dir;
    WriteFile(Path("elsewhere/update.log"), "someone else's\n");
    WriteFile(Path("elsewhere/updates/update.log"), "someone else's\n");
    if (c.linked) {
      ASSERT_EQ(system(("rm -rf '" + Path("inst/") + c.linked + "'").c_str()), 0);
      ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path(std::string("inst/") + c.linked).c_str()),
                0);
    }
    std::string inst = Path("inst");
    InChildExitingOpen([&] {
      RunLog::Instance().OpenBelow(inst.c_str(), "updated/updates", "last-update.log", "update.log",
                                   true);
      RunLog::Instance().Write("line");
    });
    EXPECT_EQ(TreeSnapshot(Path("elsewhere")),
              (std::map<std::string, std::string>{
                  {"update.log", "file 0100644 someone else's\n"},
                  {"updates", "dir 0040755"},
                  {"updates/update.log", "file 0100644 someone else's\n"}}));
    if (c.opens) {
      EXPECT_EQ(ReadFile(Path("inst/updated/updates/update.log")), "line\n");
    }
    ASSERT_EQ(system(("rm -rf '" + Path("inst") + "' '" + Path("elsewhere") + "'").c_str()), 0);
  }

  // "/updated/updates/last-update.log" is 32 bytes: the path is 1024 long.
  std::string dir = Path(LongRelativePath(dir_, 1024 - 32 - dir_.size() - 1));
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/updated").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/updated/updates").c_str(), 0755), 0);
  InChildExitingOpen([&] {
    RunLog::Instance().OpenBelow(dir.c_str(), "updated/updates", "last-update.log", "update.log",
                                 true);
    RunLog::Instance().Write("line");
  });
  EXPECT_EQ(TreeSnapshot(dir + "/updated/updates"), (std::map<std::string, std::string>{}));
}

TEST_F(RunLogTest, MissingDirectoryGivesNoLogAndNoDirectory) {
  std::string dir = Path("missing/updates");
  InChildExitingOpen([&] {
    RunLog::Instance().Open(dir.c_str(), "last-update.log", "update.log", true);
    RunLog::Instance().Write("dropped");
    RunLog::Instance().WriteWarning("dropped");
    RunLog::Instance().Flush();
  });
  EXPECT_FALSE(Exists(Path("missing")));
}

TEST_F(RunLogTest, SecondOpenKeepsTheFirstFile) {
  std::string dir = Path("");
  InChildExitingOpen([&] {
    RunLog::Instance().Open(dir.c_str(), "first.log", nullptr, false);
    RunLog::Instance().Open(dir.c_str(), "second.log", nullptr, false);
    RunLog::Instance().Write("line");
  });
  EXPECT_EQ(ReadFile(Path("first.log")), "line\n");
  EXPECT_FALSE(Exists(Path("second.log")));
}

TEST_F(RunLogTest, LinesAfterCloseAreDroppedWithoutReopening) {
  std::string dir = Path("");
  InChildExitingOpen([&] {
    RunLog::Instance().Open(dir.c_str(), "update.log", nullptr, false);
    RunLog::Instance().Write("kept");
    RunLog::Instance().Close();
    RunLog::Instance().Write("dropped");
    RunLog::Instance().WriteWarning("dropped");
    RunLog::Instance().Flush();
    RunLog::Instance().Close();
  });
  EXPECT_EQ(ReadFile(Path("update.log")), "kept\n");
}

// "%s/%s" is formatted into 1024 bytes: a longer path loses its tail.
TEST_F(RunLogTest, PathIsCutTo1023Bytes) {
  // Build a directory whose path is 1014 bytes long, so that
  // dir + "/update.log" is 1025 bytes and is cut to dir + "/update.l".
  // The temporary directory's own path may take any part of that.
  const size_t kLength = 1014;
  std::string dir = dir_;
  if (dir.size() + 2 > kLength)
    GTEST_SKIP() << "the temporary directory's path is " << dir.size()
                 << " bytes long, no room below it for a path of " << kLength;
  dir += "/" + LongRelativePath(dir_, kLength - dir_.size() - 1);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  ASSERT_EQ(dir.size(), 1014u);
  InChildExitingOpen([&] {
    RunLog::Instance().Open(dir.c_str(), "update.log", nullptr, false);
    RunLog::Instance().Write("cut");
  });
  EXPECT_EQ(ReadFile(dir + "/update.l"), "cut\n");
  EXPECT_FALSE(Exists(dir + "/update.log"));
}

}  // namespace
