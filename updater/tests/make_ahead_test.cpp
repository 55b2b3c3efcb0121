// New files made ahead by the run's workers: whatever the number of
// workers, an update ends with the same tree, status and log as with one;
// a failure that a worker meets is reported at its action, in order, and
// leaves the old tree; a patch whose file an earlier action changed after
// all is made in place from the file as it then stands.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "patch_builder.h"
#include "test_support.h"
#include "update_trees.h"
#include "updater_program_fixture.h"

namespace {

struct Outcome {
  int exitStatus;
  std::string status;
  Tree tree;
  std::string log;
};

class MakeAheadTest : public UpdaterProgramTest {
 protected:
  void SetUp() override {
    UpdaterProgramTest::SetUp();
    for (const char *dir : {"lib", "share"}) ASSERT_EQ(mkdir(App(dir).c_str(), 0755), 0);
    libcore_ = PseudoRandomBytes(300000, 3);
    WriteFile(App("lib/libcore.so"), libcore_, 0640);
    WriteFile(App("lib/real.so"), "real one");
    ASSERT_EQ(symlink("real.so", App("lib/link.so").c_str()), 0);
    WriteFile(App("share/gone.txt"), "to be patched and then removed");
    // A tree that one "rmrfdir" removes: its backups' deletions go to the
    // workers.
    for (const char *dir : {"lib/plugins", "lib/plugins/sub"})
      ASSERT_EQ(mkdir(App(dir).c_str(), 0755), 0);
    for (int i = 0; i < 30; ++i)
      WriteFile(App((i % 3 ? "lib/plugins/p" : "lib/plugins/sub/p") + std::to_string(i) + ".so"),
                "plugin " + std::to_string(i), i % 4 ? 0644 : 0444);
    pristine_ = Path("pristine");
    ASSERT_TRUE(CopyTree(appDir_, pristine_));
    before_ = TreeSnapshot(appDir_);
  }

  // Runs the update on a fresh copy of the installation with the workers.
  Outcome RunWith(int workers) {
    RemoveTree(appDir_);
    EXPECT_TRUE(CopyTree(pristine_, appDir_));
    unlink((updateDir_ + "/update.log").c_str());
    unlink((updateDir_ + "/update.status").c_str());
    Outcome outcome;
    outcome.exitStatus = Run({}, {"UPDATER_WORKERS=" + std::to_string(workers)});
    outcome.status = Status();
    outcome.tree = TreeSnapshot(appDir_);
    outcome.log = UpdateLog();
    return outcome;
  }

  // Runs the update with 1, 2 and 4 workers: all three must end alike.
  Outcome RunWithEachWorkerCount() {
    Outcome one = RunWith(1);
    for (int workers : {2, 4}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      Outcome more = RunWith(workers);
      EXPECT_EQ(more.exitStatus, one.exitStatus);
      EXPECT_EQ(more.status, one.status);
      EXPECT_TRUE(more.tree == one.tree) << Difference(more.tree, one.tree);
      EXPECT_EQ(more.log, one.log);
    }
    return one;
  }

  std::string libcore_;
  std::string pristine_;
  Tree before_;
};

// Many small files and a few large ones, new folders, patches of files
// that later actions remove or add anew, the same path changed twice, and
// add-if with its condition met and not.
TEST_F(MakeAheadTest, AnyNumberOfWorkersGivesTheSameTreeAndLog) {
  std::string manifest = "type \"partial\"\n";
  std::vector<StoredItem> items;
  Tree expected = before_;
  for (int i = 0; i < 40; ++i) {
    std::string path = "plugins/p" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".so";
    manifest += "add \"" + path + "\"\n";
    std::string content = "plugin " + std::to_string(i);
    items.push_back(Item(path, content, i % 2 ? 0755 : 0644));
    expected["plugins"] = "dir 0040755";
    expected["plugins/p" + std::to_string(i % 5)] = "dir 0040755";
    expected[path] = std::string(i % 2 ? "file 0100755 " : "file 0100644 ") + content;
  }
  for (int i = 0; i < 3; ++i) {
    std::string path = "data/large" + std::to_string(i) + ".bin";
    std::string content = PseudoRandomBytes(1500000 + 1000 * i, 20 + i);
    manifest += "add \"" + path + "\"\n";
    items.push_back(Item(path, content));
    expected[path] = "file 0100644 " + content;
  }
  const std::string newLibcore = EditedBytes(libcore_);
  const std::string newApp = EditedBytes("old program");
  manifest +=
      // Patched, then removed.
      "patch \"gone.patch\" \"share/gone.txt\"\n"
      "remove \"share/gone.txt\"\n"
      // Patched, then added anew: the add's content stands.
      "patch \"app.patch\" \"bin/app\"\n"
      "add \"bin/app\"\n"
      // Added, then patched from what the add wrote.
      "add \"bin/tool\"\n"
      "patch \"tool.patch\" \"bin/tool\"\n"
      "patch \"libcore.patch\" \"lib/libcore.so\"\n"
      "add-if \"data/old.txt\" \"data/when-old.txt\"\n"
      "add-if \"data/nothing\" \"data/never.txt\"\n"
      "rmrfdir \"lib/plugins/\"\n";
  items.push_back(Item("gone.patch", MakePatch("to be patched and then removed", "patched")));
  items.push_back(Item("app.patch", MakePatch("old program", newApp)));
  items.push_back(Item("bin/app", "added program", 0755));
  items.push_back(Item("bin/tool", "tool one", 0755));
  items.push_back(Item("tool.patch", MakePatch("tool one", "tool two")));
  items.push_back(Item("libcore.patch", MakePatch(libcore_, newLibcore, 1000)));
  items.push_back(Item("data/when-old.txt", "old data was there"));
  items.push_back(Item("data/never.txt", "never"));
  WriteUpdate(manifest, items);
  expected.erase("share/gone.txt");
  expected = TreeWithout(expected, {"lib/plugins"});
  expected["bin/app"] = "file 0100755 added program";
  expected["bin/tool"] = "file 0100755 tool two";
  expected["lib/libcore.so"] = "file 0100640 " + newLibcore;
  expected["data/when-old.txt"] = "file 0100644 old data was there";

  Outcome outcome = RunWithEachWorkerCount();
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.log;
  EXPECT_EQ(outcome.status, "succeeded\n");
  EXPECT_TRUE(outcome.tree == expected) << Difference(outcome.tree, expected);
}

// A patch through a link whose target an earlier add replaces is made
// ahead from the old target; that file has changed by the time the patch
// runs, so it is made again in place, from the new one, as one worker
// would have made it: a patch for the new content succeeds, and one for
// the old content (which the worker could apply, and whose patch file it
// then removed) fails as the patch in place does.
TEST_F(MakeAheadTest, APatchWhoseFileAnEarlierActionChangedIsMadeInPlace) {
  struct Case {
    const char *what;
    const char *patchedFrom;
    int exitStatus;
    const char *status;
  } cases[] = {
      {"a patch for the added file", "new real one", 0, "succeeded\n"},
      {"a patch for the file that was there", "real one", 1, "failed: 42\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteUpdate("add \"lib/real.so\"\npatch \"link.patch\" \"lib/link.so\"\n",
                {Item("lib/real.so", "new real one"),
                 Item("link.patch", MakePatch(c.patchedFrom, "patched real one"))});
    Outcome outcome = RunWithEachWorkerCount();
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << outcome.log;
    EXPECT_EQ(outcome.status, c.status);
    Tree expected = before_;
    if (c.exitStatus == 0) {
      expected["lib/real.so"] = "file 0100644 new real one";
      // The link itself is replaced by the patched file, as any patched path.
      expected["lib/link.so"] = "file 0100644 patched real one";
    }
    EXPECT_TRUE(outcome.tree == expected) << Difference(outcome.tree, expected);
  }
}

// Failures that the workers meet, late in the manifest: each is reported
// at its action with its code and lines, after the earlier actions, and
// the installation is the old one.
TEST_F(MakeAheadTest, AFailureMetByAWorkerIsReportedAtItsActionAndChangesNothing) {
  struct Case {
    const char *what;
    StoredItem failing;
    const char *line;  // the last action's step that fails
    const char *status;
    const char *logged;
  } cases[] = {
      {"a damaged item", RawItem("data/broken.bin", "BZh9 not a stream"),
       "add \"data/broken.bin\"\n", "failed: 39\n", "EXECUTE ADD data/broken.bin\n"},
      {"a patch for another file", Item("libcore.patch", MakePatch("something else", "x")),
       "patch \"libcore.patch\" \"lib/libcore.so\"\n", "failed: 42\n",
       "LoadSourceFile: destination file size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string manifest = "add \"bin/helper\"\nadd \"data/large.bin\"\n";
    manifest += c.line;
    WriteUpdate(manifest, {Item("bin/helper", "helper", 0755),
                           Item("data/large.bin", PseudoRandomBytes(800000, 5)), c.failing});
    Outcome outcome = RunWithEachWorkerCount();
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(outcome.tree == before_) << Difference(outcome.tree, before_);
    size_t earlier = outcome.log.find("EXECUTE ADD data/large.bin\n");
    size_t failed = outcome.log.find(c.logged);
    EXPECT_NE(earlier, std::string::npos) << outcome.log;
    EXPECT_NE(failed, std::string::npos) << outcome.log;
    EXPECT_LT(earlier, failed) << outcome.log;
    EXPECT_NE(outcome.log.find("### execution failed\n", failed), std::string::npos) << outcome.log;
  }
}

}  // namespace
