// Add actions rolled back by the updater program: what a failed update
// takes away again; and, in process, which folders a run counts as its own.
#include "actions/add_action.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "actions/run_context.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "patch_builder.h"
#include "test_support.h"
#include "updater_program_fixture.h"

namespace {

using AddRollbackTest = UpdaterProgramTest;

// A patch of bin/app that fails at execution (the file is not the one the
// patch was made for), after every add before it has been executed.
StoredItem FailingPatch() { return Item("app.patch", MakePatch("other program", "new program")); }

// Directories made for new files go again, deepest first, also when
// several adds share them and the first add's directory is still in use
// when that add is finished; directories that were there stay.
TEST_F(AddRollbackTest, FailedUpdateRemovesTheDirectoriesItMade) {
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  WriteUpdate(
      "add \"plugins/net/a.so\"\n"
      "add \"plugins/net/deep/b.so\"\n"
      "add \"plugins/c.so\"\n"
      "add \"data/new/d.txt\"\n"
      "patch \"app.patch\" \"bin/app\"\n",
      {Item("plugins/net/a.so", "a"), Item("plugins/net/deep/b.so", "b"), Item("plugins/c.so", "c"),
       Item("data/new/d.txt", "d"), FailingPatch()});

  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Status(), "failed: 42\n");
  EXPECT_EQ(TreeSnapshot(appDir_), before);
}

// A complete update first moves every old file aside through the
// precomplete file, then adds the new one under the same name; a rollback
// puts the old file back and the add must not take it away again.
TEST_F(AddRollbackTest, RollbackKeepsTheFileThatAPrecompleteRemovalRestored) {
  WriteFile(App("precomplete"), "remove \"data/old.txt\"\n");
  const std::map<std::string, std::string> before = TreeSnapshot(appDir_);
  WriteUpdate(
      "type \"complete\"\n"
      "add \"data/old.txt\"\n"
      "patch \"app.patch\" \"bin/app\"\n",
      {Item("data/old.txt", "new data"), FailingPatch()});

  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(TreeSnapshot(appDir_), before);
}

// Adds run in process, in the test's directory as the working directory.
class AddActionInRunTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_NE(getcwd(savedCwd_, sizeof(savedCwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_TRUE(WriteBytes(Path("update.qar"), BuildArchive({Item("new/a", "a")})));
  }
  void TearDown() override {
    if (savedCwd_[0] != '\0') {
      EXPECT_EQ(chdir(savedCwd_), 0);
    }
    TempDirTest::TearDown();
  }

  // Runs one add of the path through its three passes in the context's
  // run; the finish gets the execute result.
  int RunAdd(RunContext *context, const std::string &path) {
    std::string line = "\"" + path + "\"";
    AddAction add(context);
    EXPECT_EQ(add.ParseLine(&line[0]), RESULT_OK);
    int rv = add.Prepare();
    if (rv == RESULT_OK) rv = add.Execute();
    add.Finish(rv);
    return rv;
  }

 private:
  char savedCwd_[4096] = "";
};

// Each run knows only the folders it made itself: a folder that an earlier
// run made (and that is empty again) is not taken away when a later run
// fails to add a file to it.
TEST_F(AddActionInRunTest, FailedRunRemovesOnlyTheFoldersItMade) {
  {
    RunContext earlier;
    ASSERT_EQ(earlier.archive.Open(Path("update.qar").c_str()), RESULT_OK);
    ASSERT_EQ(RunAdd(&earlier, "new/a"), RESULT_OK);
    EXPECT_EQ(ReadFile(Path("new/a")), "a");
  }
  ASSERT_EQ(unlink(Path("new/a").c_str()), 0);

  RunContext later;
  ASSERT_EQ(later.archive.Open(Path("update.qar").c_str()), RESULT_OK);
  EXPECT_EQ(RunAdd(&later, "new/missing"), RESULT_READ_FAILED);
  EXPECT_TRUE(S_ISDIR(ModeOf(Path("new"))));

  // The same failure in a folder the run made takes the folder away.
  EXPECT_EQ(RunAdd(&later, "made/missing"), RESULT_READ_FAILED);
  EXPECT_FALSE(Exists(Path("made")));
}

}  // namespace
