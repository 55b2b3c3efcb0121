// The updater program run as a process on a real installation directory:
// exit status, status file, log, the tree afterwards and the callback.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "patch_builder.h"
#include "test_support.h"
#include "update_trees.h"
#include "updater_program_fixture.h"

namespace {

TEST_F(UpdaterProgramTest, AppliesAddsWithNewDirectoriesReplacementsAndModes) {
  WriteUpdate(
      "# an update\r\n"
      "type \"partial\"\r\n"
      "add \"bin/app\"\r\n"
      "add \"lib/deep/nested/libx.so\"\n"
      "\n"
      "add-if \"data/old.txt\" \"data/extra.txt\"\n"
      "add-if \"missing/condition\" \"data/never.txt\"\n"
      "add-cc \"anything\"\n",
      {Item("bin/app", "new program", 0750), Item("lib/deep/nested/libx.so", "library", 0644),
       Item("data/extra.txt", "extra", 0640), Item("data/never.txt", "never")});

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");

  std::map<std::string, std::string> expected = {
      {"bin", "dir 0040755"},
      {"bin/app", "file 0100750 new program"},
      {"data", "dir 0040755"},
      {"data/extra.txt", "file 0100640 extra"},
      {"data/keep.txt", "file 0100600 kept"},
      {"data/old.txt", "file 0100644 old data"},
      {"lib", "dir 0040755"},
      {"lib/deep", "dir 0040755"},
      {"lib/deep/nested", "dir 0040755"},
      {"lib/deep/nested/libx.so", "file 0100644 library"},
  };
  EXPECT_EQ(TreeSnapshot(appDir_), expected);
  EXPECT_EQ(UpdateLog(), "SOURCE DIRECTORY " + updateDir_ + "\n" + "DESTINATION DIRECTORY " +
                             appDir_ + "\n" +
                             "SIGNATURE CHECK off\n"
                             "UPDATE TYPE partial\n"
                             "PREPARE ADD bin/app\n"
                             "PREPARE ADD lib/deep/nested/libx.so\n"
                             "PREPARE ADD data/extra.txt\n"
                             "EXECUTE ADD bin/app\n"
                             "EXECUTE ADD lib/deep/nested/libx.so\n"
                             "EXECUTE ADD data/extra.txt\n"
                             "FINISH ADD bin/app\n"
                             "FINISH ADD lib/deep/nested/libx.so\n"
                             "FINISH ADD data/extra.txt\n"
                             "succeeded\n"
                             "calling QuitProgressUI\n");
}

TEST_F(UpdaterProgramTest, OlderManifestNameAndArchiveLayoutAreAccepted) {
  std::vector<StoredItem> items = {Item("update.manifest", "add \"data/new.txt\"\n"),
                                   Item("data/new.txt", "new")};
  ASSERT_TRUE(WriteBytes(updateDir_ + "/update.qar", BuildArchive(items, true)));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
  EXPECT_FALSE(Exists(App("updating")));
}

// The updater's own files (status, log, the extracted manifest) are never
// opened through a link planted at their names (the status file replaces
// a link at its own name or its working name), and a working directory
// that is a link or no directory at all is refused before anything is
// written into it: nothing outside gets the updater's text.
TEST_F(UpdaterProgramTest, WorkingFilesAreNeverOpenedThroughLinks) {
  struct Case {
    const char *what;
    const char *planted;  // relative to the test directory
    const char *target;   // what the planted link points to; none: a plain file
    int exitStatus;
    const char *status;  // none: not checked
    std::string logLine;
  } cases[] = {
      {"status file", "update/update.status", "victim", 0, "succeeded\n", ""},
      {"status file's working name", "update/update.status.new", "victim", 0, "succeeded\n", ""},
      {"log", "update/update.log", "victim", 0, "succeeded\n", ""},
      {"extracted manifest", "app/updating/update.manifest", "victim", 0, "succeeded\n",
       "succeeded"},
      {"working directory a link", "app/updating", "outside", 1, "failed: 46\n",
       "open_working_dir: working directory is a link or not a directory: " + App("updating") +
           ", err: " + std::to_string(ENOTDIR)},
      {"working directory a file", "app/updating", nullptr, 1, "failed: 46\n",
       "open_working_dir: working directory is a link or not a directory: " + App("updating") +
           ", err: " + std::to_string(ENOTDIR)},
  };
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  WriteFile(Path("outside/kept"), "kept");
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("victim"), "the victim's own");
    unlink((updateDir_ + "/update.status").c_str());
    unlink((updateDir_ + "/update.log").c_str());
    unlink(App("data/new.txt").c_str());
    if (std::string(c.planted) == "app/updating/update.manifest") {
      ASSERT_EQ(mkdir(App("updating").c_str(), 0755), 0);
    }
    if (c.target) {
      ASSERT_EQ(symlink(Path(c.target).c_str(), Path(c.planted).c_str()), 0);
    } else {
      WriteFile(Path(c.planted), "a file");
    }

    EXPECT_EQ(Run(), c.exitStatus);
    EXPECT_EQ(ReadFile(Path("victim")), "the victim's own");
    EXPECT_EQ(TreeSnapshot(Path("outside")),
              (std::map<std::string, std::string>{{"kept", "file 0100644 kept"}}));
    if (c.status) {
      EXPECT_EQ(Status(), c.status);
    }
    if (!c.logLine.empty()) {
      EXPECT_NE(UpdateLog().find(c.logLine + "\n"), std::string::npos) << UpdateLog();
    }
    // The working directory goes at the end of every run, as a link too.
    EXPECT_FALSE(Exists(App("updating")));
    if (c.exitStatus == 0) {
      EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
    } else {
      EXPECT_EQ(TreeSnapshot(appDir_), before);
    }
    unlink(Path(c.planted).c_str());
  }
}

// A named pipe, a socket or a device at one of the updater's working
// names never holds the run up or receives its text: the log stays
// closed (said on standard error) and the update goes on; the status file
// takes the name's place; an update directory that is no directory
// cannot be locked.
TEST_F(UpdaterProgramTest, WorkingFilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  enum Kind { kFifo, kSocket, kDevice };
  struct Case {
    const char *what;
    const char *planted;  // relative to the test directory
    Kind kind;
    int exitStatus;
    const char *status;   // none: not checked
    std::string message;  // on standard error; empty: none looked for
  } cases[] = {
      {"pipe at the log", "update/update.log", kFifo, 0, "succeeded\n",
       "updater: the log is not a regular file, no log is written: " + updateDir_ +
           "/update.log\n"},
      {"socket at the log", "update/update.log", kSocket, 0, "succeeded\n",
       "updater: the log is not a regular file, no log is written: " + updateDir_ +
           "/update.log\n"},
      {"device at the log", "update/update.log", kDevice, 0, "succeeded\n",
       "updater: the log is not a regular file, no log is written: " + updateDir_ +
           "/update.log\n"},
      {"pipe at the status file", "update/update.status", kFifo, 0, "succeeded\n", ""},
      {"pipe at the status file's working name", "update/update.status.new", kFifo, 0,
       "succeeded\n", ""},
      {"pipe as the update directory, which is locked", "update", kFifo, 1, nullptr,
       "updater: cannot lock the update: " + updateDir_ + ", err: " + std::to_string(ENOTDIR) +
           ", failed: 7\n"},
  };
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  const std::string archive = ReadFile(updateDir_ + "/update.qar");
  const Tree before = TreeSnapshot(appDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(updateDir_);
    unlink(App("data/new.txt").c_str());
    if (std::string(c.planted) != "update") {
      ASSERT_EQ(mkdir(updateDir_.c_str(), 0755), 0);
      ASSERT_TRUE(WriteBytes(updateDir_ + "/update.qar", archive));
    }
    const std::string planted = Path(c.planted);
    int made = c.kind == kFifo     ? mkfifo(planted.c_str(), 0644)
               : c.kind == kSocket ? mknod(planted.c_str(), S_IFSOCK | 0644, 0)
                                   : mknod(planted.c_str(), S_IFCHR | 0644, makedev(1, 3));
    if (made != 0 && c.kind == kDevice && errno == EPERM) {
      std::cout << "skipped (no device nodes may be made here): " << c.what << "\n";
      continue;
    }
    ASSERT_EQ(made, 0) << strerror(errno);

    Launch launch;
    launch.environment = {"DISPLAY"};
    launch.deadlineSeconds = 60;
    Outcome outcome = RunProgram(UPDATER_PROGRAM, {updateDir_, appDir_}, launch);
    ASSERT_FALSE(outcome.timedOut) << "the updater waited on the " << c.planted;
    EXPECT_EQ(outcome.status, c.exitStatus) << outcome.err;
    if (c.status) {
      EXPECT_EQ(Status(), c.status);
    }
    if (!c.message.empty()) {
      EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    if (c.exitStatus == 0) {
      EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
    } else {
      EXPECT_EQ(TreeSnapshot(appDir_), before);
    }
    unlink(planted.c_str());
  }
}

// A directory in the way is moved aside like a file; the plain removal
// that settles backups cannot delete a full directory, so it stays.
TEST_F(UpdaterProgramTest, AddOverADirectoryKeepsTheDirectoryAsBackup) {
  ASSERT_EQ(mkdir(App("data/dir").c_str(), 0755), 0);
  WriteFile(App("data/dir/inside"), "inside");
  WriteUpdate("add \"data/dir\"\n", {Item("data/dir", "now a file")});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(App("data/dir")), "now a file");
  EXPECT_EQ(ReadFile(App("data/dir.koru-backup/inside")), "inside");
  std::string log = UpdateLog();
  EXPECT_NE(log.find("EXECUTE ADD data/dir\nrename_file: proceeding to rename the directory\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("FINISH ADD data/dir\nensure_remove: failed to remove file: "
                     "data/dir.koru-backup, rv: -1, err: " +
                     std::to_string(ENOTEMPTY) + "\n"),
            std::string::npos)
      << log;
}

// Every failure ends with its code in the status file and the log, exit
// status 1, and the installation exactly as it was.
TEST_F(UpdaterProgramTest, FailuresLeaveTheInstallationAsItWas) {
  std::string notBzip2 = "this is not a bzip2 stream at all";
  std::string cutShort = Bzip2(std::string(100000, 'x') + "tail");
  cutShort.resize(cutShort.size() / 2);
  struct Case {
    const char *what;
    bool writeArchive;
    std::string manifest;
    std::vector<StoredItem> items;
    int code;
    std::string logLine;
  } cases[] = {
      {"no archive", false, "", {}, 6, "failed: 6"},
      {"no manifest",
       true,
       "",
       {Item("update.manifest.txt", "add \"data/a\"\n")},
       6,
       "DoUpdate: error extracting manifest file"},
      {"unknown keyword",
       true,
       "add \"data/a\"\nfrobnicate \"x\"\n",
       {Item("data/a", "a")},
       5,
       "DoUpdate: unknown token: frobnicate"},
      {"absolute path",
       true,
       "add \"/etc/passwd\"\n",
       {},
       5,
       "get_valid_path: path must be relative: /etc/passwd"},
      {"dot-dot path",
       true,
       "add \"../outside\"\n",
       {},
       5,
       "get_valid_path: paths must not contain '..': ../outside"},
      {"blank line of spaces",
       true,
       "add \"data/a\"\n   \n",
       {Item("data/a", "a")},
       5,
       "DoUpdate: token not found in manifest"},
      {"only comments", true, "# nothing\n# to do\n", {}, 40, "empty action list"},
      {"missing item", true, "add \"data/old.txt\"\n", {}, 6, "### execution failed"},
      {"item not bzip2",
       true,
       "add \"data/old.txt\"\n",
       {RawItem("data/old.txt", notBzip2)},
       39,
       "### execution failed"},
      {"bzip2 cut short",
       true,
       "add \"data/old.txt\"\n",
       {RawItem("data/old.txt", cutShort)},
       39,
       "### execution failed"},
      {"empty item",
       true,
       "add \"data/new.txt\"\n",
       {RawItem("data/new.txt", "")},
       40,
       "### execution failed"},
      {"file where a directory belongs",
       true,
       "add \"data/old.txt/sub\"\n",
       {Item("data/old.txt/sub", "x")},
       7,
       "### execution failed"},
  };
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink((updateDir_ + "/update.qar").c_str());
    if (c.writeArchive && c.manifest.empty()) {
      ASSERT_TRUE(WriteBytes(updateDir_ + "/update.qar", BuildArchive(c.items)));
    } else if (c.writeArchive) {
      WriteUpdate(c.manifest, c.items);
    }
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Status(), "failed: " + std::to_string(c.code) + "\n");
    std::string log = UpdateLog();
    EXPECT_NE(log.find(c.logLine + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("failed: " + std::to_string(c.code) + "\ncalling QuitProgressUI\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(TreeSnapshot(appDir_), before);
  }
}

// A later failure undoes every earlier action: replaced files come back,
// new files go, including a partly written one.
TEST_F(UpdaterProgramTest, LaterFailureRollsBackEveryEarlierAction) {
  std::string cutShort = Bzip2(std::string(600000, 'y') + "end");
  cutShort.resize(cutShort.size() * 3 / 4);
  WriteUpdate(
      "add \"bin/app\"\n"
      "add \"data/brand-new.txt\"\n"
      "add \"data/old.txt\"\n"
      "add \"data/partly-written.bin\"\n"
      "add \"data/keep.txt\"\n",
      {Item("bin/app", "new program", 0700), Item("data/brand-new.txt", "brand new"),
       Item("data/old.txt", "new data"), RawItem("data/partly-written.bin", cutShort),
       Item("data/keep.txt", "never reached")});
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);

  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Status(), "failed: 39\n");
  EXPECT_EQ(TreeSnapshot(appDir_), before);
  std::string log = UpdateLog();
  EXPECT_NE(log.find("EXECUTE ADD data/partly-written.bin\n### execution failed\n"
                     "FINISH ADD bin/app\n"),
            std::string::npos)
      << log;
  // The action that never ran finds no backup of its own.
  EXPECT_NE(log.find("FINISH ADD data/keep.txt\nbackup_restore: backup file doesn't exist: "
                     "data/keep.txt.koru-backup\n"),
            std::string::npos)
      << log;
}

// The callback starts whatever the outcome, from its working directory,
// with its arguments and the environment entries the updater puts there;
// the updater's exit status is then the callback's.
TEST_F(UpdaterProgramTest, CallbackStartsWithItsArgumentsDirectoryAndEnvironment) {
  ASSERT_EQ(mkdir(Path("cbdir").c_str(), 0755), 0);
  std::string script =
      "{ pwd; echo \"$0 $1\"; echo \"NO_EM_RESTART=[$NO_EM_RESTART]\";"
      " echo \"KORU_LAUNCHED_CHILD=[$KORU_LAUNCHED_CHILD]\";"
      " echo \"KORU_OS_UPDATE=[${KORU_OS_UPDATE-unset}]\"; } > " +
      Path("callback.txt") + "; exit 3";
  struct Case {
    bool updateSucceeds;
    std::string workingDir;
    std::string pwd;
  } cases[] = {{true, Path("cbdir"), Path("cbdir")},
               {false, Path("cbdir"), Path("cbdir")},
               {true, Path("no-such-dir"), appDir_}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.workingDir + (c.updateSucceeds ? " success" : " failure"));
    WriteUpdate(c.updateSucceeds ? "add \"data/cb.txt\"\n" : "add \"data/missing\"\n",
                {Item("data/cb.txt", "cb")});
    unlink(Path("callback.txt").c_str());
    EXPECT_EQ(Run({"0", c.workingDir, "/bin/sh", "-c", script, "first", "second"},
                  {"NO_EM_RESTART=1", "KORU_OS_UPDATE=1", "KORU_LAUNCHED_CHILD"}),
              3);
    EXPECT_EQ(ReadFile(Path("callback.txt")), c.pwd +
                                                  "\nfirst second\n"
                                                  "NO_EM_RESTART=[]\n"
                                                  "KORU_LAUNCHED_CHILD=[1]\n"
                                                  "KORU_OS_UPDATE=[]\n");
    EXPECT_EQ(Status(), c.updateSucceeds ? "succeeded\n" : "failed: 6\n");
    bool warned = UpdateLog().find("Warning: chdir failed\n") != std::string::npos;
    EXPECT_EQ(warned, c.pwd != c.workingDir);
  }
}

// Without a callback (fewer than five arguments) the exit status tells
// success from failure; a third argument that is no number means no wait.
TEST_F(UpdaterProgramTest, ExitStatusWithoutCallback) {
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  EXPECT_EQ(Run({"abc", Path("cbdir")}), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Run({"0"}), 0);
  WriteUpdate("add \"data/none.txt\"\n", {});
  EXPECT_EQ(Run({"0", Path("cbdir")}), 1);
  EXPECT_EQ(Status(), "failed: 6\n");
}

TEST_F(UpdaterProgramTest, TrailingSlashOfTheApplyToDirectoryIsCut) {
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, {updateDir_, appDir_ + "/"}), 0);
  EXPECT_NE(UpdateLog().find("DESTINATION DIRECTORY " + appDir_ + "\n"), std::string::npos);
  EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
}

TEST_F(UpdaterProgramTest, MissingApplyToDirectoryIsCreated) {
  WriteUpdate("add \"new.txt\"\n", {Item("new.txt", "new")});
  std::string fresh = Path("fresh");
  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, {updateDir_, fresh}), 0);
  EXPECT_EQ(ReadFile(fresh + "/new.txt"), "new");
}

// A name the updater composes that would be cut at its 1024 bytes is
// refused before anything changes. Cut, the backup name of a path of 1023
// characters would be the path itself, and making the backup would delete
// the file; a cut working name could be any other file.
TEST_F(UpdaterProgramTest, NamesThatWouldBeCutAreRefusedBeforeAnythingChanges) {
  const std::string path = LongRelativePath(appDir_, 1023);
  WriteFile(App(path), "old");
  const std::string patch = MakePatch("old", "new");
  const std::string refused = "check_backup_name: backup name too long for: " + path + "\n";
  struct Case {
    const char *what;
    std::string manifest;
  } cases[] = {
      {"add", "add \"" + path + "\"\n"},
      {"patch", "patch \"p.patch\" \"" + path + "\"\n"},
      {"remove", "remove \"" + path + "\"\n"},
  };
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteUpdate(c.manifest, {Item(path, "new"), Item("p.patch", patch)});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Status(), "failed: 44\n");
    EXPECT_NE(UpdateLog().find(refused), std::string::npos) << UpdateLog();
    EXPECT_EQ(TreeSnapshot(appDir_), before);
  }

  // Every working name lies under "updating" in the apply-to directory:
  // "<apply-to>/updating/update.manifest" must fit too.
  const std::string longApp = Path(LongRelativePath(dir_, 1014 - dir_.size() - 1));
  ASSERT_EQ(longApp.size(), 1014u);
  ASSERT_EQ(mkdir(longApp.c_str(), 0755), 0);
  WriteFile(longApp + "/old.txt", "old");
  WriteUpdate("patch \"p.patch\" \"old.txt\"\nadd \"new.txt\"\n",
              {Item("new.txt", "new"), Item("p.patch", patch)});
  const std::map<std::string, std::string> longBefore = TreeSnapshot(longApp);
  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, {updateDir_, longApp}), 1);
  EXPECT_EQ(Status(), "failed: 44\n");
  EXPECT_NE(UpdateLog().find("DoUpdate: working names too long under: " + longApp + "\n"),
            std::string::npos)
      << UpdateLog();
  EXPECT_EQ(TreeSnapshot(longApp), longBefore);
}

// Early stops: what is on disk and on standard error at that point.
TEST_F(UpdaterProgramTest, EarlyStops) {
  const std::string usage =
      "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir callback-path "
      "args...]]\n";
  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, {updateDir_}, {}, Path("stderr.txt")), 1);
  EXPECT_EQ(ReadFile(Path("stderr.txt")), usage);
  EXPECT_FALSE(Exists(updateDir_ + "/update.status"));

  // "/" loses its slash: an empty directory can be neither made nor opened
  // for its lock, before anything is written.
  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, {updateDir_, "/"}, {}, Path("stderr.txt")), 1);
  EXPECT_EQ(ReadFile(Path("stderr.txt")),
            "updater: cannot lock the update: , err: " + std::to_string(ENOENT) + ", failed: 7\n");
  EXPECT_FALSE(Exists(updateDir_ + "/update.status"));

  // A replace request needs an installation directory above the apply-to one.
  EXPECT_EQ(
      RunProgram(UPDATER_PROGRAM, {updateDir_, "updated", "0/replace"}, {}, Path("stderr.txt")), 1);
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "Could not get the installation directory\n");
  EXPECT_FALSE(Exists(updateDir_ + "/update.status"));

  // The status file cannot be written: the log says so, and why.
  ASSERT_EQ(mkdir((updateDir_ + "/update.status").c_str(), 0755), 0);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(UpdateLog(), "WriteStatusFile: failed to rename the status file: " + updateDir_ +
                             "/update.status.new, err: " + std::to_string(EISDIR) +
                             "\nfailed setting status to 'applying'\n");
}

// The toolkit takes its own options out before the arguments are counted.
TEST_F(UpdaterProgramTest, ToolkitOptionsAreRemovedFirst) {
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new")});
  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, {"--display", ":79", updateDir_, appDir_}, {"DISPLAY"}), 0);
  EXPECT_EQ(Status(), "succeeded\n");
}

}  // namespace
