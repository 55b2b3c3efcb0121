// Partial and complete updates applied by the updater program: patches,
// removals, whole trees, the precomplete file, and rollback.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive/patch.h"
#include "archive_builder.h"
#include "patch_builder.h"
#include "test_support.h"
#include "updater_program_fixture.h"

namespace {

class PartialUpdateTest : public UpdaterProgramTest {
 protected:
  void SetUp() override {
    UpdaterProgramTest::SetUp();
    for (const char *dir : {"lib", "lib/plugins", "lib/plugins/sub", "share", "share/doc"})
      ASSERT_EQ(mkdir(App(dir).c_str(), 0755), 0);
    libcore_ = PseudoRandomBytes(50000, 7);
    config_ = "[settings]\nvalue=1\n";
    WriteFile(App("lib/libcore.so"), libcore_, 0644);
    WriteFile(App("data/config.ini"), config_, 0600);
    WriteFile(App("lib/plugins/a.so"), "a");
    WriteFile(App("lib/plugins/sub/c.so"), "c", 0444);
    ASSERT_EQ(symlink("../libcore.so", App("lib/plugins/link.so").c_str()), 0);
    WriteFile(App("share/doc/readme.txt"), "read me");
  }

  std::string libcore_, config_;
};

// One update of every kind of line ends with exactly the expected tree.
TEST_F(PartialUpdateTest, MixedUpdateGivesExactlyTheNewTree) {
  std::string newProgram = EditedBytes("old program");
  std::string newLibcore = EditedBytes(libcore_);
  std::string newConfig = "[settings]\nvalue=2\nother=3\n";
  WriteUpdate(
      "type \"partial\"\n"
      "add \"bin/helper\"\n"
      "patch \"app.patch\" \"bin/app\"\n"
      "patch \"libcore.patch\" \"lib/libcore.so\"\n"
      "patch-if \"data/config.ini\" \"config.patch\" \"data/config.ini\"\n"
      "patch-if \"data/nothing\" \"never.patch\" \"data/never\"\n"
      "remove \"share/doc/readme.txt\"\n"
      "rmdir \"share/doc/\"\n"
      "rmrfdir \"lib/plugins/\"\n"
      "remove \"not/there\"\n",
      {Item("bin/helper", "helper", 0755), Item("app.patch", MakePatch("old program", newProgram)),
       Item("libcore.patch", MakePatch(libcore_, newLibcore, 1000)),
       Item("config.patch", MakePatch(config_, newConfig))});

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  std::map<std::string, std::string> expected = {
      {"bin", "dir 0040755"},
      {"bin/app", "file 0100755 " + newProgram},
      {"bin/helper", "file 0100755 helper"},
      {"data", "dir 0040755"},
      {"data/config.ini", "file 0100600 " + newConfig},
      {"data/keep.txt", "file 0100600 kept"},
      {"data/old.txt", "file 0100644 old data"},
      {"lib", "dir 0040755"},
      {"lib/libcore.so", "file 0100644 " + newLibcore},
      {"share", "dir 0040755"},
  };
  EXPECT_EQ(TreeSnapshot(appDir_), expected);
  std::string log = UpdateLog();
  for (const char *line :
       {"PREPARE PATCH bin/app\n", "EXECUTE PATCH lib/libcore.so\n",
        "FINISH PATCH data/config.ini\n", "PREPARE REMOVEFILE share/doc/readme.txt\n",
        "FINISH REMOVEDIR share/doc/\n", "FINISH REMOVEDIR lib/plugins/sub/\n",
        "FINISH REMOVEDIR lib/plugins/\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  // A skipped patch-if or removal of an absent file leaves no trace.
  EXPECT_EQ(log.find("data/never"), std::string::npos) << log;
  EXPECT_EQ(log.find("not/there"), std::string::npos) << log;
}

// A failing patch undoes every earlier action of the run.
TEST_F(PartialUpdateTest, PatchOfTheWrongFileRollsEverythingBack) {
  std::string wrongSize = libcore_ + "x";
  std::string wrongByte = libcore_;
  wrongByte[100] = (char)(wrongByte[100] + 1);
  struct Case {
    const char *what;
    std::string patchedFrom;
    int code;
    std::string line;
  } cases[] = {
      {"size", wrongSize, 42,
       "LoadSourceFile: destination file size 50000 does not match expected size 50001"},
      {"crc", wrongByte, 4, "LoadSourceFile: destination file crc "},
  };
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteUpdate(
        "add \"bin/helper\"\n"
        "patch \"app.patch\" \"bin/app\"\n"
        "remove \"data/old.txt\"\n"
        "rmrfdir \"lib/plugins/\"\n"
        "patch \"libcore.patch\" \"lib/libcore.so\"\n",
        {Item("bin/helper", "helper", 0755),
         Item("app.patch", MakePatch("old program", "new program")),
         Item("libcore.patch", MakePatch(c.patchedFrom, "new core"))});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Status(), "failed: " + std::to_string(c.code) + "\n");
    EXPECT_EQ(TreeSnapshot(appDir_), before);
    std::string log = UpdateLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("LoadSourceFile failed\n### execution failed\n"), std::string::npos) << log;
  }
}

// The patched file is read through a fixed window, once for its check and
// again for the apply: a read that fails part way through either fails
// the run with a read failure and leaves the installation as it was.
TEST_F(PartialUpdateTest, AReadOfThePatchedFileFailingPartWayRollsEverythingBack) {
  const uint32_t window = kPatchSourceWindowSize;
  // Four windows, each read once by the check and once by the one triple
  // of the patch.
  const std::string big = PseudoRandomBytes(3 * window + 100, 9);
  WriteFile(App("lib/big.so"), big, 0644);
  const uint32_t length = (uint32_t)big.size();
  const std::string patch =
      PatchFile(length, ReferenceCrc32(big), length, ControlBlock({{length, 0, 0}}),
                std::string(length, '\1'), "");
  const std::string checkFailed =
      "LoadSourceFile: error reading destination file: lib/big.so\nLoadSourceFile failed\n";
  struct Case {
    const char *what;
    int failAt;  // counting the reads of lib/big.so from 1
    bool inCheck;
  } cases[] = {
      {"the second read of the check", 2, true},
      {"the first read of the apply", 5, false},
      {"a read part way through the apply", 7, false},
  };
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteUpdate("add \"bin/helper\"\npatch \"big.patch\" \"lib/big.so\"\n",
                {Item("bin/helper", "helper", 0755), Item("big.patch", patch)});
    const std::string report = Path("report-" + std::to_string(c.failAt));
    EXPECT_EQ(Run({}, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_DIRS=src=" + App("lib/big.so"),
                       "FAULT_CALLS=read", "FAULT_AT=" + std::to_string(c.failAt),
                       "FAULT_REPORT_FILE=" + report,
                       // The shim comes before the sanitizer runtime in the
                       // search order.
                       "ASAN_OPTIONS=" + AsanOptionsWithPreload()}),
              1)
        << ReadFile(Path("stderr.txt"));
    EXPECT_EQ(Status(), "failed: 6\n");
    EXPECT_EQ(TreeSnapshot(appDir_), before);
    // The one failed call is a read at an offset of the installed file.
    const std::string failed = ReadFile(report);
    EXPECT_EQ(failed.substr(0, 5), "pread") << failed;
    EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1) << failed;
    EXPECT_NE(failed.find("\tsrc\t"), std::string::npos) << failed;
    std::string log = UpdateLog();
    const std::string noBackup =
        "backup_restore: backup file doesn't exist: lib/big.so.koru-backup\n";
    // The new file is made ahead, before the installed file is backed
    // up: a failed read in the check or the apply leaves it in place.
    EXPECT_NE(log.find(noBackup), std::string::npos) << log;
    if (c.inCheck) {
      EXPECT_NE(log.find(checkFailed), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("LoadSourceFile"), std::string::npos) << log;
    }
  }
}

// A missing or damaged patch fails the run and leaves the installation as
// it was.
TEST_F(PartialUpdateTest, MissingOrDamagedPatchesChangeNothing) {
  std::string good = MakePatch("old program", "new program");
  std::string longer = good + "x";
  struct Case {
    const char *what;
    std::vector<StoredItem> items;
    int code;
  } cases[] = {
      {"patch item missing", {}, 6},
      {"patch one byte long", {Item("app.patch", longer)}, 41},
      {"patch with the wrong magic", {Item("app.patch", "QBDIFF11" + good.substr(8))}, 41},
  };
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteUpdate("remove \"data/old.txt\"\npatch \"app.patch\" \"bin/app\"\n", c.items);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Status(), "failed: " + std::to_string(c.code) + "\n");
    EXPECT_EQ(TreeSnapshot(appDir_), before);
  }
}

using CompleteUpdateTest = UpdaterProgramTest;

// A complete update first removes what the installation's precomplete
// file lists; an update of the system itself leaves that file alone.
TEST_F(CompleteUpdateTest, AppliesThePrecompleteFile) {
  WriteFile(App("precomplete"),
            "remove \"data/old.txt\"\n"
            "remove-cc \"data/keep.txt\"\n"
            "remove \"precomplete\"\n");
  std::string manifest =
      "type \"complete\"\n"
      "add \"data/new.txt\"\n"
      "add \"precomplete\"\n";
  std::vector<StoredItem> items = {Item("data/new.txt", "new"),
                                   Item("precomplete", "remove \"data/new.txt\"\n")};

  WriteUpdate(manifest, items);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(Exists(App("data/old.txt")));
  EXPECT_EQ(ReadFile(App("data/keep.txt")), "kept");
  EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
  EXPECT_EQ(ReadFile(App("precomplete")), "remove \"data/new.txt\"\n");
  EXPECT_NE(UpdateLog().find("UPDATE TYPE complete\nPREPARE REMOVEFILE data/old.txt\n"),
            std::string::npos);

  WriteFile(App("data/old.txt"), "old data");
  WriteUpdate(manifest, items);
  EXPECT_EQ(Run({}, {"KORU_OS_UPDATE=1"}), 0);
  EXPECT_EQ(ReadFile(App("data/new.txt")), "new");
  EXPECT_EQ(ReadFile(App("data/old.txt")), "old data");
}

// Removing a file needs write access to its directory: checked before
// anything changes, as the user the updater runs as.
class UpdaterProgramAsNobody : public UpdaterProgramTest {};

TEST_F(UpdaterProgramAsNobody, RemovalInALockedDirectoryChangesNothing) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(dir_);
  ASSERT_EQ(system(("chown -R 65534:65534 '" + appDir_ + "' '" + updateDir_ + "'").c_str()), 0);
  ASSERT_EQ(mkdir(App("locked").c_str(), 0755), 0);
  WriteFile(App("locked/file"), "root's");
  WriteUpdate("add \"data/new.txt\"\nremove \"locked/file\"\n", {Item("data/new.txt", "new")});
  ASSERT_EQ(system(("chown 65534:65534 '" + updateDir_ + "/update.qar'").c_str()), 0);
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);

  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   UPDATER_PROGRAM, updateDir_,      appDir_};
  EXPECT_EQ(RunProgram("/usr/bin/setpriv", args), 1);
  EXPECT_EQ(Status(), "failed: 7\n");
  EXPECT_NE(UpdateLog().find("PREPARE REMOVEFILE locked/file\naccess failed: 13\nfailed: 7\n"),
            std::string::npos)
      << UpdateLog();
  EXPECT_EQ(TreeSnapshot(appDir_), before);
}

}  // namespace
