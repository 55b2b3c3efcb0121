// What a run does with the journal an interrupted run left: undo it before
// its commit, complete it after, refuse one it cannot read or that is not
// its own, and never apply again an archive that was already applied. The
// interrupted states are laid out by hand here; the crash tests make them
// by killing real runs.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "actions/run_journal.h"
#include "archive/crc32.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "patch_builder.h"
#include "test_support.h"
#include "updater_program_fixture.h"

namespace {

using Tree = std::map<std::string, std::string>;

class RecoveryTest : public UpdaterProgramTest {
 protected:
  void SetUp() override {
    UpdaterProgramTest::SetUp();
    ASSERT_EQ(mkdir(App("updating").c_str(), 0755), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(appDir_.c_str(), real), nullptr);
    realApp_ = real;
  }

  // Writes the journal into the installation's working folder, committed
  // or not, for the apply-to directory given (the installation's own by
  // default) and the archive of the update directory as it is now.
  void WriteJournalFile(const std::vector<std::pair<char, std::string>> &entries, bool committed,
                        const std::string &applyToDir = "") {
    RunJournal journal;
    snprintf(journal.applyToDir, sizeof(journal.applyToDir), "%s",
             applyToDir.empty() ? realApp_.c_str() : applyToDir.c_str());
    int archive = open((updateDir_ + "/update.qar").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(archive, 0);
    ASSERT_TRUE(IdentifyArchive(archive, &journal.archive));
    close(archive);
    for (const auto &entry : entries) JournalNote(&journal, entry.first, entry.second.c_str());
    int dir = open(App("updating").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(WriteJournal(dir, &journal), RESULT_OK);
    if (committed) {
      EXPECT_EQ(CommitJournal(dir), RESULT_OK);
    }
    close(dir);
  }

  Tree Installation() const { return TreeSnapshot(appDir_); }

  // Removes every journal of the working folder.
  void RemoveJournals() {
    for (const char *name : {"journal", "journal.committed", "journal.new"})
      unlink(App(std::string("updating/") + name).c_str());
  }

  std::string realApp_;
};

// The interrupted run had backed up and half rewritten bin/app, added a
// file in a folder it made, added a file beside old ones, and moved
// data/old.txt aside for removal. Rolled back, the installation is as it
// was; then this run's own update goes in.
TEST_F(RecoveryTest, UncommittedJournalIsRolledBackThenTheUpdateRuns) {
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "helper", 0755)});
  // A folder that an add moved aside for its new file.
  ASSERT_EQ(mkdir(App("data/was-a-dir").c_str(), 0755), 0);
  WriteFile(App("data/was-a-dir/inside"), "inside");
  const Tree before = Installation();
  ASSERT_EQ(rename(App("data/was-a-dir").c_str(), App("data/was-a-dir.koru-backup").c_str()), 0);
  WriteFile(App("data/was-a-dir"), "half a new file");

  ASSERT_EQ(rename(App("bin/app").c_str(), App("bin/app.koru-backup").c_str()), 0);
  WriteFile(App("bin/app"), "half a new progr", 0755);
  ASSERT_EQ(mkdir(App("plugins").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(App("plugins/deep").c_str(), 0755), 0);
  WriteFile(App("plugins/deep/x.so"), "x");
  WriteFile(App("data/new.txt"), "");
  ASSERT_EQ(rename(App("data/old.txt").c_str(), App("data/old.txt.koru-backup").c_str()), 0);
  // A new file made ahead and not yet moved into place.
  WriteFile(App("updating/1.new"), "made ahead");
  WriteJournalFile({{kJournalMadeAhead, "updating/0.new"},
                    {kJournalMadeAhead, "updating/1.new"},
                    {kJournalBackup, "data/was-a-dir"},
                    {kJournalBackup, "bin/app"},
                    {kJournalNewDir, "plugins"},
                    {kJournalNewDir, "plugins/deep"},
                    {kJournalNewFile, "plugins/deep/x.so"},
                    {kJournalNewFile, "data/new.txt"},
                    {kJournalBackup, "data/old.txt"},
                    {kJournalRemoveDir, "data"},
                    {kJournalNewFile, "not/made/yet"}},
                   false);

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  Tree expected = before;
  expected.erase("updating");
  expected["bin/helper"] = "file 0100755 helper";
  EXPECT_EQ(Installation(), expected);
  std::string log = UpdateLog();
  for (const char *line : {"RECOVER found the journal of an interrupted update: ",
                           "RECOVER ROLLBACK the interrupted "
                           "update\n",
                           "RECOVER RESTORE data/old.txt\n", "RECOVER REMOVE data/new.txt\n",
                           "RECOVER REMOVEDIR plugins/deep/\n", "RECOVER RESTORE bin/app\n",
                           "RECOVER REMOVE updating/1.new\n", "RECOVER done\n",
                           "EXECUTE ADD bin/helper\n", "succeeded\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Undone newest first: the removal's backup before the program's.
  EXPECT_LT(log.find("RECOVER RESTORE data/old.txt"), log.find("RECOVER RESTORE bin/app"));
}

// After its commit the interrupted run's changes stay: its remaining
// backups go and the folder it was to remove goes; then this run's update,
// another archive, goes in.
TEST_F(RecoveryTest, CommittedJournalOfAnotherArchiveIsCompletedThenTheUpdateRuns) {
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "helper", 0755)});
  WriteFile(App("bin/app.koru-backup"), "old program", 0755);
  WriteFile(App("bin/app"), "new program", 0755);
  ASSERT_EQ(mkdir(App("gone").c_str(), 0755), 0);
  WriteFile(App("gone/file.koru-backup"), "removed");
  // A folder that an add moved aside for its new file goes whole.
  ASSERT_EQ(mkdir(App("data/was-a-dir.koru-backup").c_str(), 0755), 0);
  WriteFile(App("data/was-a-dir.koru-backup/inside"), "inside");
  WriteFile(App("data/was-a-dir"), "the new file");
  // A file made ahead for an action that did not run.
  WriteFile(App("updating/7.new"), "never moved in");
  WriteJournalFile({{kJournalMadeAhead, "updating/7.new"},
                    {kJournalBackup, "data/was-a-dir"},
                    {kJournalBackup, "bin/app"},
                    {kJournalBackup, "gone/file"},
                    {kJournalRemoveDir, "gone"},
                    {kJournalNewFile, "data/added.txt"}},
                   true);
  const Tree interrupted = Installation();
  // This run's archive is another one.
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "another helper", 0755)});

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  Tree expected =
      TreeWithout(interrupted, {"updating", "gone", "bin/app.koru-backup",
                                "data/was-a-dir.koru-backup", "data/was-a-dir.koru-backup/inside"});
  expected["bin/helper"] = "file 0100755 another helper";
  EXPECT_EQ(Installation(), expected);
  std::string log = UpdateLog();
  for (const char *line :
       {"RECOVER COMPLETE the interrupted update\n", "RECOVER DELETE bin/app.koru-backup\n",
        "RECOVER REMOVE updating/7.new\n", "RECOVER REMOVEDIR gone/\n", "RECOVER done\n",
        "EXECUTE ADD bin/helper\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A run that crashed after its commit but before it recorded "succeeded"
// is started again with the same archive: applying the patch again would
// fail on the already patched file, so the run settles and reports the
// update as done.
TEST_F(RecoveryTest, CommittedJournalOfTheSameArchiveIsNotAppliedAgain) {
  std::string newProgram = EditedBytes("old program");
  WriteUpdate("patch \"app.patch\" \"bin/app\"\n",
              {Item("app.patch", MakePatch("old program", newProgram))});
  WriteFile(App("bin/app"), newProgram, 0755);
  WriteFile(App("bin/app.koru-backup"), "old program", 0755);
  WriteFile(App("updating/0.patch"), "left by the interrupted run");
  WriteJournalFile({{kJournalBackup, "bin/app"}}, true);

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  Tree tree = Installation();
  EXPECT_EQ(tree["bin/app"], "file 0100755 " + newProgram);
  EXPECT_EQ(tree.count("bin/app.koru-backup"), 0u);
  EXPECT_EQ(tree.count("updating"), 0u);
  std::string log = UpdateLog();
  EXPECT_NE(log.find("RECOVER the interrupted update of this archive was complete\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << log;
  EXPECT_NE(log.find("succeeded\n"), std::string::npos) << log;
}

// A journal that was never activated means that nothing changed.
TEST_F(RecoveryTest, UnfinishedJournalIsDiscarded) {
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "helper", 0755)});
  WriteFile(App("updating/journal.new"), "update jour");

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(Exists(App("updating")));
  EXPECT_NE(UpdateLog().find("RECOVER discarding an unfinished journal\n"), std::string::npos);
}

// Journals that are not whole, or not this directory's, are refused: the
// installation, its backups and the journal stay exactly as they are for
// someone to look at, and nothing of the update is applied.
TEST_F(RecoveryTest, JournalThatCannotBeTrustedStopsTheRun) {
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "helper", 0755)});
  WriteFile(App("bin/app.koru-backup"), "old program", 0755);
  WriteJournalFile({{kJournalBackup, "bin/app"}}, false);
  const std::string whole = ReadFile(App("updating/journal"));

  struct Case {
    const char *name;
    std::string journal;
    const char *status;
    const char *line;
  };
  std::string flipped = whole;
  flipped[whole.find("bin/app")] = 'B';
  std::string otherMagic = whole;
  otherMagic[0] = 'U';
  const Case cases[] = {
      {"empty", "", "failed: 47\n", "RECOVER: the journal cannot be read: journal\n"},
      {"cut in an entry", whole.substr(0, whole.find("bin/app") + 3), "failed: 47\n",
       "RECOVER: the journal cannot be read: journal\n"},
      {"without its last byte", whole.substr(0, whole.size() - 1), "failed: 47\n",
       "RECOVER: the journal cannot be read: journal\n"},
      {"one byte changed", flipped, "failed: 47\n",
       "RECOVER: the journal cannot be read: journal\n"},
      {"other magic", otherMagic, "failed: 47\n", "RECOVER: the journal cannot be read: journal\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(App("updating/journal"), c.journal, 0600);
    const Tree before = Installation();
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(Installation(), before);
    std::string log = UpdateLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << log;
  }

  // A journal moved here from another installation (a copy of the folder,
  // say) speaks of paths that are not this installation's.
  ASSERT_EQ(unlink(App("updating/journal").c_str()), 0);
  WriteJournalFile({{kJournalBackup, "bin/app"}}, false, "/elsewhere/app");
  const Tree before = Installation();
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Status(), "failed: 48\n");
  EXPECT_EQ(Installation(), before);
  EXPECT_NE(UpdateLog().find("RECOVER: the journal belongs to another directory: /elsewhere/app\n"),
            std::string::npos);
}

// A backup that an earlier run left behind is not this run's: when the run
// fails before it reaches that path, the file there stays as it is rather
// than being replaced by the old backup.
TEST_F(RecoveryTest, StaleBackupIsNeverRestoredOverAnUntouchedFile) {
  ASSERT_EQ(rmdir(App("updating").c_str()), 0);
  WriteFile(App("data/old.txt.koru-backup"), "stale content from long ago");
  WriteUpdate("add \"bin/missing\"\nremove \"data/old.txt\"\n", {});
  Tree expected = TreeWithout(Installation(), {"data/old.txt.koru-backup"});

  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(Installation(), expected);
}

// Whoever may write the installation can write a journal too (its CRC
// only tells a torn one). Entries that are not paths a manifest could name,
// or that reach their folder through a link planted after the crash, make
// the whole journal untrusted before anything changes: neither the
// installation nor anything outside it is touched, and the journal stays.
TEST_F(RecoveryTest, JournalNamingPathsOutsideOrThroughALinkTouchesNothing) {
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "helper", 0755)});
  const std::string outside = Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/victim.txt", "the victim's own");
  WriteFile(outside + "/victim.txt.koru-backup", "planted");
  const Tree outsideBefore = TreeSnapshot(outside);

  struct Case {
    const char *name;
    std::vector<std::pair<char, std::string>> entries;
    bool committed;
    bool linkAtSub;  // "sub" in the installation is a link to the outside folder
    std::string line;
  };
  const std::string unreadable = "RECOVER: the journal cannot be read: journal\n";
  const std::string throughLink =
      "RECOVER: the journal names a path through a link: sub/victim.txt\n";
  const Case cases[] = {
      {"climbs out with ..",
       {{kJournalNewFile, "../outside/victim.txt"}},
       false,
       false,
       unreadable},
      {"absolute", {{kJournalNewFile, outside + "/victim.txt"}}, false, false, unreadable},
      {"backup climbs out", {{kJournalBackup, "../outside/victim.txt"}}, false, false, unreadable},
      // A file made ahead is a working file and nothing else.
      {"made ahead outside the working folder",
       {{kJournalMadeAhead, "data/old.txt"}},
       false,
       false,
       unreadable},
      {"made ahead, climbing out",
       {{kJournalMadeAhead, "updating/../data/old.txt"}},
       false,
       false,
       unreadable},
      {"made ahead, not a number",
       {{kJournalMadeAhead, "updating/01.new"}},
       false,
       false,
       unreadable},
      // Settled newest first: the entry through the link comes last, so
      // that a journal acted on entry by entry would have removed the
      // installation's data/old.txt before meeting it.
      {"new file through a link",
       {{kJournalNewFile, "sub/victim.txt"}, {kJournalNewFile, "data/old.txt"}},
       false,
       true,
       throughLink},
      {"planted backup through a link",
       {{kJournalBackup, "sub/victim.txt"}},
       false,
       true,
       throughLink},
      {"committed, backup through a link",
       {{kJournalBackup, "sub/victim.txt"}},
       true,
       true,
       throughLink},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RemoveJournals();
    unlink(App("sub").c_str());
    if (c.linkAtSub) {
      ASSERT_EQ(symlink(outside.c_str(), App("sub").c_str()), 0);
    }
    WriteJournalFile(c.entries, c.committed);
    const Tree before = Installation();

    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Status(), "failed: 47\n");
    EXPECT_EQ(Installation(), before);
    EXPECT_EQ(TreeSnapshot(outside), outsideBefore);
    EXPECT_TRUE(Exists(App(c.committed ? "updating/journal.committed" : "updating/journal")));
    std::string log = UpdateLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << log;
  }
}

// A change that cannot be undone or completed is a failure: the journal
// stays, so that the next run settles it, rather than going with the
// change still in the installation.
TEST_F(RecoveryTest, ChangeThatCannotBeSettledKeepsTheJournal) {
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "helper", 0755)});
  struct Case {
    const char *name;
    std::vector<std::pair<char, std::string>> entries;
    bool committed;
    const char *journal;
    std::string line;
  };
  const Case cases[] = {
      // Something not of the run lies in a folder that the run made.
      {"new folder not empty",
       {{kJournalNewDir, "plugins"}},
       false,
       "journal",
       "RECOVER: failed to remove: plugins, err: " + std::to_string(ENOTEMPTY) + "\n"},
      // A folder that is not empty stands where a backup must go back.
      {"backup cannot go back",
       {{kJournalBackup, "data/blocked"}},
       false,
       "journal",
       "RECOVER: failed to restore: data/blocked, err: " + std::to_string(ENOTEMPTY) + "\n"},
  };
  ASSERT_EQ(mkdir(App("plugins").c_str(), 0755), 0);
  WriteFile(App("plugins/foreign.so"), "not the run's");
  WriteFile(App("data/blocked.koru-backup"), "the old file");
  ASSERT_EQ(mkdir(App("data/blocked").c_str(), 0755), 0);
  WriteFile(App("data/blocked/inside"), "not the run's");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RemoveJournals();
    WriteJournalFile(c.entries, c.committed);
    const Tree before = Installation();

    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Status(), "failed: 7\n");
    EXPECT_EQ(Installation(), before);
    EXPECT_TRUE(Exists(App(std::string("updating/") + c.journal)));
    std::string log = UpdateLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("RECOVER done"), std::string::npos) << log;
  }
}

// An updater with keys checks the archive before the journal decides
// anything: a committed journal that names an unsigned archive settles
// the installation, but cannot make that archive pass for applied.
TEST_F(RecoveryTest, CommittedJournalDoesNotStandInForTheSignatureCheck) {
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "helper", 0755)});
  WriteFile(App("bin/app.koru-backup"), "old program", 0755);
  WriteJournalFile({{kJournalBackup, "bin/app"}}, true);
  Tree expected = TreeWithout(Installation(), {"bin/app.koru-backup"});

  std::vector<std::string> args = {updateDir_, appDir_};
  EXPECT_EQ(RunProgram(UPDATER_WITH_TEST_KEYS, args, {}, Path("stderr.txt")), 1);
  EXPECT_EQ(Status(), "failed: 49\n");
  // The working folder, emptied, may stay.
  EXPECT_EQ(TreeWithout(Installation(), {"updating"}), TreeWithout(expected, {"updating"}));
  std::string log = UpdateLog();
  EXPECT_NE(log.find("SIGNATURE REFUSED: the archive is not signed by a trusted key\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("RECOVER COMPLETE the interrupted update\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("this archive was complete"), std::string::npos) << log;
}

// A committed journal of the first layout, which named the archive by a
// CRC, is completed; it never counts as this archive's, so the update
// then goes in.
TEST_F(RecoveryTest, JournalOfTheCrcLayoutIsSettledButNeverTakenForTheArchive) {
  WriteUpdate("add \"bin/helper\"\n", {Item("bin/helper", "helper", 0755)});
  WriteFile(App("bin/app.koru-backup"), "old program", 0755);
  const std::string archive = ReadFile(updateDir_ + "/update.qar");
  const uint32_t archiveCrc =
      ComputeCrc32(reinterpret_cast<const unsigned char *>(archive.data()), archive.size());
  char field[64];
  snprintf(field, sizeof(field), "%zu %08x", archive.size(), archiveCrc);
  std::string bytes =
      std::string("update journal 1") + '\0' + realApp_ + '\0' + field + '\0' + "Bbin/app" + '\0';
  snprintf(field, sizeof(field), "end 1 %08x",
           ComputeCrc32(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
  bytes += std::string(field) + '\0';
  WriteFile(App("updating/journal.committed"), bytes, 0600);

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  Tree tree = Installation();
  EXPECT_EQ(tree.count("bin/app.koru-backup"), 0u);
  EXPECT_EQ(tree["bin/helper"], "file 0100755 helper");
  std::string log = UpdateLog();
  EXPECT_NE(log.find("RECOVER COMPLETE the interrupted update\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("this archive was complete"), std::string::npos) << log;
}

// Manifest paths may pass through a link that stays inside the
// installation; the run journals each path by its link-free form, so that
// recovery, which follows no link, settles a crash at any point of such an
// update. Killed before each of its calls that change the disk, then run
// again, the update ends in the new tree every time.
TEST_F(RecoveryTest, CrashOfAnUpdateThroughALinkInsideIsSettled) {
  ASSERT_EQ(rmdir(App("updating").c_str()), 0);
  ASSERT_EQ(symlink("data", App("in").c_str()), 0);
  WriteUpdate("add \"in/new.txt\"\nremove \"in/old.txt\"\nadd \"in/sub/deep.txt\"\n",
              {Item("in/new.txt", "new"), Item("in/sub/deep.txt", "deep")});
  const Tree before = Installation();
  Tree expected = TreeWithout(before, {"data/old.txt"});
  expected["data/new.txt"] = "file 0100644 new";
  expected["data/sub"] = "dir 0040755";
  expected["data/sub/deep.txt"] = "file 0100644 deep";

  auto killedRun = [&](long killAt) {
    return Run({}, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_DIRS=app=" + realApp_, "FAULT_CALLS=all",
                    "FAULT_KILL=1", "FAULT_AT=" + std::to_string(killAt),
                    "FAULT_COUNT_FILE=" + Path("count.txt"), "DISPLAY",
                    "ASAN_OPTIONS=" + AsanOptionsWithPreload()});
  };
  ASSERT_EQ(killedRun(0), 0);
  const long points = atol(ReadFile(Path("count.txt")).c_str());
  ASSERT_GT(points, 5);
  EXPECT_EQ(Installation(), expected);

  for (long killAt = 1; killAt <= points; ++killAt) {
    SCOPED_TRACE("killed before disk call " + std::to_string(killAt));
    ASSERT_EQ(system(("rm -rf '" + appDir_ + "'/data/new.txt '" + appDir_ + "'/data/sub '" +
                      appDir_ + "'/updating")
                         .c_str()),
              0);
    WriteFile(App("data/old.txt"), "old data", 0644);
    ASSERT_EQ(Installation(), before);
    killedRun(killAt);
    EXPECT_EQ(Run(), 0) << UpdateLog();
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Installation(), expected) << UpdateLog();
  }
}

}  // namespace
