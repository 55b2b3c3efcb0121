// Add actions rolled back by the updater program: what a failed update
// takes away again.
#include <sys/stat.h>

#include <map>
#include <string>

#include "archive_builder.h"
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

}  // namespace
