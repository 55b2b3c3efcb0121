// Background updates and replace requests run by the updater program: the
// staged copy in "updated" inside the installation, the swap that moves it
// into place, and what happens when the swap fails.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "actions/run_journal.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "test_support.h"
#include "update_trees.h"

namespace {

using Tree = std::map<std::string, std::string>;

class BackgroundUpdateTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    umask(022);
    MakeInstallation();
  }

  void MakeInstallation() {
    app_ = Path("app");
    updateDir_ = app_ + "/updates/0";
    staged_ = app_ + "/updated";
    for (const char *dir : {"", "/bin", "/data", "/data/empty-dir", "/lib", "/updates",
                            "/updates/0", "/UPDATES", "/UPDATES/0", "/Updated"})
      ASSERT_EQ(mkdir((app_ + dir).c_str(), 0755), 0) << dir;
    WriteFile(app_ + "/bin/app", "old program", 0755);
    WriteFile(app_ + "/data/old.txt", "old data", 0644);
    WriteFile(app_ + "/data/empty", "", 0600);
    WriteFile(app_ + "/data/readonly.txt", "read only", 0444);
    WriteFile(app_ + "/UPDATES/0/other-case.txt", "skipped too");
    WriteFile(app_ + "/Updated/other-case.txt", "skipped too");
    WriteFile(app_ + "/updates/kept.txt", "kept");
    ASSERT_EQ(symlink("../data/old.txt", (app_ + "/lib/relative").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/absolute", (app_ + "/lib/absolute").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (app_ + "/lib/dangling").c_str()), 0);
    ASSERT_EQ(symlink("../data", (app_ + "/lib/dirlink").c_str()), 0);
  }

  void WriteUpdate(const std::string &manifest, std::vector<StoredItem> items) {
    items.insert(items.begin(), Item("updatev2.manifest", manifest));
    ASSERT_TRUE(WriteBytes(updateDir_ + "/update.qar", BuildArchive(items)));
  }

  int Run(const std::string &mode, const std::vector<std::string> &environment = {},
          const std::vector<std::string> &callback = {}) {
    std::vector<std::string> args = {updateDir_, staged_, mode};
    args.insert(args.end(), callback.begin(), callback.end());
    return RunProgram(UPDATER_PROGRAM, args, environment, "", dir_);
  }

  std::string Status() const { return ReadFile(updateDir_ + "/update.status"); }

  // Applies a small update in the background; the staged copy is ready.
  void StageUpdate() {
    WriteUpdate("add \"bin/app\"\nremove \"data/old.txt\"\nadd \"data/new.txt\"\n",
                {Item("bin/app", "new program", 0755), Item("data/new.txt", "new data")});
    ASSERT_EQ(Run("-1"), 0);
    ASSERT_EQ(Status(), "applied\n");
  }

  // Writes a journal with the entries into the working folder of the tree
  // at dir, as the run on that tree would have: committed, active, or
  // only begun ("journal.new").
  void WriteTreeJournal(const std::string &dir,
                        const std::vector<std::pair<char, std::string>> &entries,
                        const char *name) {
    RunJournal journal;
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    snprintf(journal.applyToDir, sizeof(journal.applyToDir), "%s", real);
    for (const auto &entry : entries) JournalNote(&journal, entry.first, entry.second.c_str());
    mkdir((dir + "/updating").c_str(), 0755);
    int folder = open((dir + "/updating").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(WriteJournal(folder, &journal), RESULT_OK);
    if (std::string(name) == "journal.committed") {
      EXPECT_EQ(CommitJournal(folder), RESULT_OK);
    } else if (std::string(name) == "journal.new") {
      EXPECT_EQ(renameat(folder, "journal", folder, "journal.new"), 0);
    }
    close(folder);
  }

  std::string ReplaceLog() const { return ReadFile(staged_ + "/updates/update.log"); }

  std::string app_, updateDir_, staged_;
};

// The copy leaves out itself and the pending update, in any letter case;
// the update is applied to the copy only.
TEST_F(BackgroundUpdateTest, AppliesToAStagedCopyAndLeavesTheInstallationAlone) {
  const Tree live = TreeSnapshot(app_);
  StageUpdate();

  EXPECT_EQ(TreeWithout(TreeSnapshot(app_), {"updated", "updates/0"}),
            TreeWithout(live, {"updates/0"}));
  Tree expected = TreeWithout(live, {"updates/0", "UPDATES/0", "Updated"});
  expected.erase("data/old.txt");
  expected["bin/app"] = "file 0100755 new program";
  expected["data/new.txt"] = "file 0100644 new data";
  EXPECT_EQ(TreeSnapshot(staged_), expected);
  std::string log = ReadFile(updateDir_ + "/update.log");
  EXPECT_EQ(log.compare(0, 31, "Performing a background update\n"), 0) << log;
}

TEST_F(BackgroundUpdateTest, ReplaceRequestSwapsTheStagedCopyIn) {
  StageUpdate();
  const Tree stagedTree = TreeSnapshot(staged_);
  ASSERT_EQ(mkdir(Path("app.bak").c_str(), 0755), 0);  // stale, from an earlier run
  WriteFile(Path("app.bak/stale"), "stale");

  EXPECT_EQ(Run("0/replace"), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(Exists(Path("app.bak")));
  // The log followed its directory through the renames.
  std::string log = ReadFile(app_ + "/updates/update.log");
  Tree now = TreeSnapshot(app_);
  EXPECT_EQ(TreeWithout(now, {"updates/update.log", "updates/0"}), stagedTree);
  EXPECT_EQ(log,
            "Performing a replace request\n"
            "SOURCE DIRECTORY " +
                updateDir_ + "\n" + "DESTINATION DIRECTORY " + staged_ + "\n" +
                "SIGNATURE CHECK off\n"
                "Begin moving sourceDir (" +
                app_ + ") to tmpDir (" + app_ + ".bak)\n" +
                "rename_file: proceeding to rename the directory\n"
                "Begin moving newDir (" +
                app_ + ".bak/updated) to sourceDir (" + app_ + ")\n" +
                "rename_file: proceeding to rename the directory\n"
                "Now, remove the tmpDir\n"
                "succeeded\n"
                "calling QuitProgressUI\n");
}

// The replace request's log lies in the staged copy's "updates": a link
// planted there, to a folder that holds a log of its own, does not move
// the log into that folder (the log stays closed). The request still
// swaps the copy in.
TEST_F(BackgroundUpdateTest, ReplaceRequestLogNeverGoesThroughALinkedFolder) {
  StageUpdate();
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
  WriteFile(Path("elsewhere/update.log"), "someone else's log\n");
  RemoveTree(staged_ + "/updates");
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), (staged_ + "/updates").c_str()), 0);

  EXPECT_EQ(Run("0/replace"), 0);
  EXPECT_EQ(ReadFile(Path("elsewhere/update.log")), "someone else's log\n");
  EXPECT_FALSE(Exists(Path("elsewhere/last-update.log")));
  EXPECT_TRUE(S_ISLNK(ModeOf(app_ + "/updates")));
}

// A swap interrupted at any of its steps is finished by the next replace
// request, which then reports success without swapping again; the marker
// that told the steps apart is gone afterwards. A marker left in an
// installation that has a new staged copy waiting is only a leftover: that
// copy is swapped in.
TEST_F(BackgroundUpdateTest, InterruptedSwapIsFinishedByTheNextRequest) {
  const std::string bak = Path("app.bak");
  const std::string marker = "/updating/replace.journal";
  struct Case {
    const char *what;
    std::vector<std::vector<std::string>> renames;  // after the marker is written
    bool parkedRemoved;
    bool swappedAgain;
  } cases[] = {
      {"staged copy moved out beside the installation", {{staged_, bak}}, false, false},
      {"installation parked", {{app_, bak}}, false, false},
      {"staged copy moved in, old installation not removed yet",
       {{app_, bak}, {bak + "/updated", app_}},
       false,
       false},
      {"old installation removed, marker left",
       {{app_, bak}, {bak + "/updated", app_}},
       true,
       false},
      {"marker left, new staged copy waiting", {}, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + app_ + "' '" + bak + "'").c_str()), 0);
    MakeInstallation();
    StageUpdate();
    const Tree stagedTree = TreeSnapshot(staged_);
    ASSERT_EQ(mkdir((staged_ + "/updating").c_str(), 0755), 0);
    WriteFile(staged_ + marker, "replace journal 1\n", 0600);
    for (const auto &move : c.renames) {
      ASSERT_EQ(rename(move[0].c_str(), move[1].c_str()), 0) << move[0];
    }
    if (c.parkedRemoved) {
      ASSERT_EQ(system(("rm -rf '" + bak + "'").c_str()), 0);
    }
    if (c.swappedAgain) {
      ASSERT_EQ(mkdir((app_ + "/updating").c_str(), 0755), 0);
      WriteFile(app_ + marker, "replace journal 1\n", 0600);
    }

    EXPECT_EQ(Run("0/replace"), 0);
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_FALSE(Exists(bak));
    Tree now = TreeWithout(TreeSnapshot(app_), {"updates/update.log", "updates/0"});
    EXPECT_EQ(now, TreeWithout(stagedTree, {"updates/update.log"}));
    std::string log =
        Exists(app_ + "/updates/update.log") ? ReadFile(app_ + "/updates/update.log") : "";
    EXPECT_EQ(log.find("Begin moving") != std::string::npos, c.swappedAgain) << log;
  }
}

// A staged copy whose background update never committed is half updated
// (here its program still sits at its backup name): the replace request
// refuses it and leaves both trees as they are, with no fallback; the
// next background update makes the copy again.
TEST_F(BackgroundUpdateTest, StagedCopyWithAnUnfinishedJournalIsNeverSwappedIn) {
  for (const char *name : {"journal", "journal.new"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(system(("rm -rf '" + app_ + "'").c_str()), 0);
    MakeInstallation();
    StageUpdate();
    ASSERT_EQ(rename((staged_ + "/bin/app").c_str(), (staged_ + "/bin/app.koru-backup").c_str()),
              0);
    WriteTreeJournal(staged_, {{kJournalBackup, "bin/app"}}, name);
    const Tree before = TreeSnapshot(app_);

    EXPECT_EQ(Run("0/replace"), 1);
    EXPECT_EQ(Status(), "failed: 53\n");
    EXPECT_EQ(TreeWithout(TreeSnapshot(app_), {"updated/updates/update.log", "updates/0"}),
              TreeWithout(before, {"updated/updates/update.log", "updates/0"}));
    EXPECT_FALSE(Exists(Path("app.bak")));
    std::string log = ReplaceLog();
    EXPECT_NE(log.find("Refusing the staged copy: it holds the journal of an unfinished update: " +
                       staged_ + "/updating/" + name + "\nfailed: 53\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Begin moving"), std::string::npos) << log;
  }
}

// A background update that committed but did not finish (a crash before
// its finish pass) left backups in the copy: the replace request completes
// its journal, and the installation it swaps in holds none of them.
TEST_F(BackgroundUpdateTest, StagedCopyWithACommittedJournalIsCompletedThenSwappedIn) {
  StageUpdate();
  WriteFile(staged_ + "/bin/app.koru-backup", "old program", 0755);
  WriteFile(staged_ + "/data/old.txt.koru-backup", "old data");
  WriteTreeJournal(staged_, {{kJournalBackup, "bin/app"}, {kJournalBackup, "data/old.txt"}},
                   "journal.committed");
  const Tree expected =
      TreeWithout(TreeSnapshot(staged_), {"bin/app.koru-backup", "data/old.txt.koru-backup",
                                          "updating", "updating/journal.committed"});

  EXPECT_EQ(Run("0/replace"), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(TreeWithout(TreeSnapshot(app_), {"updates/update.log", "updates/0"}),
            TreeWithout(expected, {"updates/update.log"}));
  std::string log = ReadFile(app_ + "/updates/update.log");
  EXPECT_NE(log.find("RECOVER DELETE bin/app.koru-backup\n"), std::string::npos) << log;
}

// While an interrupted update's journal lies in the installation, it is
// half changed: a background update copies none of it and says why. The
// running application's files are not settled under it; the next run on
// the installation itself does that.
TEST_F(BackgroundUpdateTest, HalfUpdatedInstallationIsNotCopied) {
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new data")});
  for (const char *name : {"journal", "journal.committed"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(system(("rm -rf '" + app_ + "/updating' '" + staged_ + "'").c_str()), 0);
    WriteFile(app_ + "/data/old.txt.koru-backup", "old data");
    WriteTreeJournal(app_, {{kJournalBackup, "data/old.txt"}}, name);
    const Tree before = TreeWithout(TreeSnapshot(app_), {"updates/0"});

    EXPECT_EQ(Run("-1"), 1);
    EXPECT_EQ(Status(), "failed: 53\n");
    // The emptied "updated" folder may stay; nothing was copied into it.
    EXPECT_EQ(TreeWithout(TreeSnapshot(app_), {"updates/0", "updated"}), before);
    std::string log = ReadFile(updateDir_ + "/update.log");
    EXPECT_NE(log.find("DoUpdate: the installation holds the journal of an interrupted update: " +
                       app_ + "/updating/" + name + "\n"),
              std::string::npos)
        << log;
  }
}

// The parked tree "<inst>.bak" lies beside the installation, perhaps in a
// folder that others may write. A link planted there, to a tree that holds
// a swap marker, is not the swap's own: it is removed as a link, the
// ordinary swap runs, and the other tree is left alone.
TEST_F(BackgroundUpdateTest, PlantedParkingLinkWithAMarkerIsNotBelieved) {
  StageUpdate();
  const Tree stagedTree = TreeSnapshot(staged_);
  const std::string theirs = Path("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((theirs + "/updating").c_str(), 0755), 0);
  WriteFile(theirs + "/updating/replace.journal", "replace journal 1\n", 0600);
  WriteFile(theirs + "/bin-app", "their program", 0755);
  const Tree theirTree = TreeSnapshot(theirs);
  ASSERT_EQ(symlink(theirs.c_str(), Path("app.bak").c_str()), 0);

  EXPECT_EQ(Run("0/replace"), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(TreeWithout(TreeSnapshot(app_), {"updates/update.log", "updates/0"}), stagedTree);
  EXPECT_EQ(TreeSnapshot(theirs), theirTree);
  EXPECT_FALSE(Exists(Path("app.bak")));
  EXPECT_EQ(ReadFile(app_ + "/updates/update.log").find("RECOVER"), std::string::npos);
}

// An update of the system itself makes no copy: the update goes into the
// (emptied) apply-to directory as it stands.
TEST_F(BackgroundUpdateTest, SystemUpdateMakesNoCopy) {
  ASSERT_EQ(mkdir(staged_.c_str(), 0755), 0);
  WriteFile(staged_ + "/leftover", "from before");
  WriteUpdate("add \"data/new.txt\"\n", {Item("data/new.txt", "new data")});
  EXPECT_EQ(Run("-1", {"KORU_OS_UPDATE="}), 0);
  EXPECT_EQ(Status(), "applied\n");
  Tree expected = {{"data", "dir 0040755"}, {"data/new.txt", "file 0100644 new data"}};
  EXPECT_EQ(TreeSnapshot(staged_), expected);
}

// A failed swap puts the installation back. Without the fallback the
// status says why; with it the staged copy is thrown away, the status is
// "pending" and the callback learns to process its updates again.
TEST_F(BackgroundUpdateTest, FailedSwapFallsBackOrFails) {
  const std::string script = "echo \"[${KORU_PROCESS_UPDATES-unset}]\" > " + Path("env.txt");
  struct Case {
    const char *what;
    bool noFallback;
    std::string status;
    bool stagedStays;
    std::string processUpdates;
  } cases[] = {
      {"fallback", false, "pending", false, "[]"},
      {"no fallback, even when empty", true, "failed: 42\n", true, "[unset]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A staged copy that is a file must never take the installation's place.
    ASSERT_EQ(system(("rm -rf '" + staged_ + "'").c_str()), 0);
    WriteFile(staged_, "not a directory");
    const Tree before = TreeWithout(TreeSnapshot(app_), {"updates/0"});
    std::vector<std::string> environment = {"KORU_PROCESS_UPDATES"};
    if (c.noFallback) environment.push_back("KORU_NO_REPLACE_FALLBACK=");
    EXPECT_EQ(Run("0/replace", environment, {dir_, "/bin/sh", "-c", script}), 0);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(ReadFile(Path("env.txt")), c.processUpdates + "\n");
    EXPECT_FALSE(Exists(Path("app.bak")));
    Tree after = TreeWithout(TreeSnapshot(app_), {"updates/0"});
    if (c.stagedStays) {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after, TreeWithout(before, {"updated"}));
    }
  }
}

// A link at the staged copy's name is not a staged copy, wherever it
// points: it never takes the installation's place, and the tree it points
// to is left alone.
TEST_F(BackgroundUpdateTest, StagedCopyThatIsALinkNeverTakesTheInstallationsPlace) {
  const std::string theirs = Path("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  WriteFile(theirs + "/their-program", "theirs", 0755);
  const Tree theirTree = TreeSnapshot(theirs);
  ASSERT_EQ(symlink(theirs.c_str(), staged_.c_str()), 0);
  const Tree before = TreeWithout(TreeSnapshot(app_), {"updates/0"});

  EXPECT_EQ(Run("0/replace", {"KORU_NO_REPLACE_FALLBACK="}), 1);
  EXPECT_EQ(Status(), "failed: 42\n");
  struct stat st;
  ASSERT_EQ(lstat(app_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(TreeWithout(TreeSnapshot(app_), {"updates/0"}), before);
  EXPECT_EQ(TreeSnapshot(theirs), theirTree);
  EXPECT_FALSE(Exists(Path("app.bak")));
}

// A replace request needs an installation directory above the staged
// copy; a background update without one fails with 34.
TEST_F(BackgroundUpdateTest, NoInstallationDirectory) {
  WriteUpdate("add \"x\"\n", {Item("x", "x")});
  EXPECT_EQ(RunProgram(UPDATER_PROGRAM, {updateDir_, "updated", "-1"}, {}, "", dir_), 1);
  EXPECT_EQ(Status(), "failed: 34\n");
}

// As an unprivileged user the staged copy cannot be moved out of the
// parked installation when it belongs to someone else: the swap is rolled
// back and the installation is whole again.
class BackgroundUpdateAsNobody : public BackgroundUpdateTest {};

TEST_F(BackgroundUpdateAsNobody, SwapThatCannotMoveTheCopyIsRolledBack) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(dir_);
  StageUpdate();
  ASSERT_EQ(system(("chown -R 65534:65534 '" + app_ + "'").c_str()), 0);
  ASSERT_EQ(chown(staged_.c_str(), 0, 0), 0);  // the copy itself stays root's
  const Tree before = TreeSnapshot(app_);

  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   UPDATER_PROGRAM, updateDir_,      staged_,
                                   "0/replace"};
  EXPECT_EQ(RunProgram("/usr/bin/setpriv", args, {"KORU_NO_REPLACE_FALLBACK=1"}, "", dir_), 1);
  EXPECT_EQ(Status(), "failed: 7\n");
  std::string log = ReadFile(staged_ + "/updates/update.log");
  EXPECT_NE(log.find("Moving newDir to sourceDir failed, err: 7\n"
                     "Now, try to move tmpDir back to sourceDir\n"
                     "rename_file: proceeding to rename the directory\n"
                     "failed: 7\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(TreeWithout(TreeSnapshot(app_), {"updated/updates/update.log", "updates/0"}),
            TreeWithout(before, {"updated/updates/update.log", "updates/0"}));
  EXPECT_FALSE(Exists(Path("app.bak")));
}

// Tests that set owners: run as root.
class BackgroundUpdateAsRoot : public BackgroundUpdateTest {};

// A real directory that another user owns at "<inst>.bak", in a folder
// anyone may write (sticky, as /tmp), holding a swap marker: the marker is
// not believed, and the tree is not removed as a leftover either (it may
// be theirs): the request fails with 54 and moves nothing.
TEST_F(BackgroundUpdateAsRoot, ParkingDirectoryOfAnotherUserIsNeitherBelievedNorRemoved) {
  SKIP_UNLESS_ROOT();
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  StageUpdate();
  const std::string bak = Path("app.bak");
  ASSERT_EQ(mkdir(bak.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bak + "/updating").c_str(), 0755), 0);
  WriteFile(bak + "/updating/replace.journal", "replace journal 1\n", 0600);
  WriteFile(bak + "/their-program", "theirs", 0755);
  ASSERT_EQ(system(("chown -R 65534:65534 '" + bak + "'").c_str()), 0);
  const Tree theirTree = TreeSnapshot(bak);
  const Tree before = TreeSnapshot(app_);

  EXPECT_EQ(Run("0/replace"), 1);
  EXPECT_EQ(Status(), "failed: 54\n");
  EXPECT_EQ(TreeSnapshot(bak), theirTree);
  EXPECT_EQ(TreeWithout(TreeSnapshot(app_), {"updated/updates/update.log", "updates/0"}),
            TreeWithout(before, {"updated/updates/update.log", "updates/0"}));
  std::string log = ReplaceLog();
  EXPECT_NE(log.find("The parked tree is not the updater's own, left as it is: " + bak + "\n"),
            std::string::npos)
      << log;
}

// A crash between the two renames of a swap leaves the installation's
// place empty and both trees under "<inst>.bak". Where that folder keeps
// another owner (an installation of another user that the updater writes
// through its group, say), its marker is not believed, and the two trees,
// all that is left of the installation, are kept whole.
TEST_F(BackgroundUpdateAsRoot, InterruptedSwapOfAnotherOwnersTreeIsKeptWhole) {
  SKIP_UNLESS_ROOT();
  StageUpdate();
  ASSERT_EQ(mkdir((staged_ + "/updating").c_str(), 0755), 0);
  WriteFile(staged_ + "/updating/replace.journal", "replace journal 1\n", 0600);
  const std::string bak = Path("app.bak");
  ASSERT_EQ(rename(app_.c_str(), bak.c_str()), 0);
  ASSERT_EQ(system(("chown -R 65534:65534 '" + bak + "'").c_str()), 0);
  const Tree parked = TreeSnapshot(bak);

  // The update directory lay inside the installation: the run makes it
  // again in the installation's place for its status file.
  EXPECT_EQ(Run("0/replace"), 1);
  EXPECT_EQ(Status(), "failed: 54\n");
  EXPECT_EQ(TreeSnapshot(bak), parked);
}

}  // namespace
