// Manifest paths whose symbolic links lead out of the installation, run
// through the updater program: a link that stays inside works, one that
// leads out fails the update with 43 before anything has changed, and
// nothing outside the installation is ever touched.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "patch_builder.h"
#include "test_support.h"
#include "updater_program_fixture.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Beside the installation ("app") stands "outside", a folder of the same
// shape as app/data, which every link below can reach.
class OutsidePathsTest : public UpdaterProgramTest {
 protected:
  void SetUp() override {
    UpdaterProgramTest::SetUp();
    outsideDir_ = Path("outside");
    Reset();
  }

  // Makes the installation and the outside folder anew, with the links:
  //   in -> data                      stays inside
  //   absin -> <app>/data             absolute, stays inside
  //   abs -> <outside>                absolute, leads out
  //   data/up -> ../../outside        relative, leads out
  //   chain -> data/hop, data/hop -> ../..   a chain that leads out
  void Reset() {
    std::filesystem::remove_all(appDir_);
    std::filesystem::remove_all(outsideDir_);
    std::filesystem::remove_all(updateDir_);
    for (const std::string &dir : {appDir_, App("bin"), App("data"), App("data/empty"), outsideDir_,
                                   outsideDir_ + "/empty", updateDir_})
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    WriteFile(App("bin/app"), "old program", 0755);
    WriteFile(App("data/old.txt"), "old data");
    WriteFile(outsideDir_ + "/old.txt", "old data");
    // The absolute links name the folders by their canonical paths, as
    // the working directory of the update is known by.
    char canonical[PATH_MAX];
    ASSERT_NE(realpath(App("data").c_str(), canonical), nullptr);
    ASSERT_EQ(symlink(canonical, App("absin").c_str()), 0);
    ASSERT_NE(realpath(outsideDir_.c_str(), canonical), nullptr);
    outsideCanonical_ = canonical;
    ASSERT_EQ(symlink(canonical, App("abs").c_str()), 0);
    ASSERT_EQ(symlink("data", App("in").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", App("data/up").c_str()), 0);
    ASSERT_EQ(symlink("data/hop", App("chain").c_str()), 0);
    ASSERT_EQ(symlink("../..", App("data/hop").c_str()), 0);
  }

  std::string outsideDir_;
  std::string outsideCanonical_;
};

StoredItem Patch(const std::string &name, const std::string &from, const std::string &to) {
  return Item(name, MakePatch(from, to));
}

// Each action through each link: through a link that stays inside it
// changes app/data; through one that leads out it is refused.
TEST_F(OutsidePathsTest, ActionsThroughALinkWorkInsideAndAreRefusedOutside) {
  struct Link {
    const char *prefix;  // the path to the folder through the link
    bool inside;
  } links[] = {
      {"in", true}, {"absin", true}, {"abs", false}, {"data/up", false}, {"chain/outside", false},
  };
  struct Action {
    const char *what;
    // The manifest and the items for a path prefix.
    std::function<std::string(const std::string &)> manifest;
    std::function<std::vector<StoredItem>(const std::string &)> items;
    // The path that is refused, for the log line.
    std::function<std::string(const std::string &)> refused;
    // What the update does to the installation through an inside link.
    std::function<void(Tree *)> change;
  } actions[] = {
      {"add", [](const std::string &p) { return "add \"" + p + "/new.txt\"\n"; },
       [](const std::string &p) { return std::vector<StoredItem>{Item(p + "/new.txt", "new")}; },
       [](const std::string &p) { return p + "/new.txt"; },
       [](Tree *tree) { (*tree)["data/new.txt"] = "file 0100644 new"; }},
      {"patch", [](const std::string &p) { return "patch \"p.patch\" \"" + p + "/old.txt\"\n"; },
       [](const std::string &) {
         return std::vector<StoredItem>{Patch("p.patch", "old data", "new data")};
       },
       [](const std::string &p) { return p + "/old.txt"; },
       [](Tree *tree) { (*tree)["data/old.txt"] = "file 0100644 new data"; }},
      {"remove", [](const std::string &p) { return "remove \"" + p + "/old.txt\"\n"; },
       [](const std::string &) { return std::vector<StoredItem>{}; },
       [](const std::string &p) { return p + "/old.txt"; },
       [](Tree *tree) { tree->erase("data/old.txt"); }},
      {"rmdir", [](const std::string &p) { return "rmdir \"" + p + "/empty/\"\n"; },
       [](const std::string &) { return std::vector<StoredItem>{}; },
       [](const std::string &p) { return p + "/empty"; },
       [](Tree *tree) { tree->erase("data/empty"); }},
      {"add-if's condition",
       [](const std::string &p) { return "add-if \"" + p + "/old.txt\" \"bin/new\"\n"; },
       [](const std::string &) { return std::vector<StoredItem>{Item("bin/new", "new")}; },
       [](const std::string &p) { return p + "/old.txt"; },
       [](Tree *tree) { (*tree)["bin/new"] = "file 0100644 new"; }},
      {"patch-if's condition",
       [](const std::string &p) {
         return "patch-if \"" + p + "/old.txt\" \"p.patch\" \"bin/app\"\n";
       },
       [](const std::string &) {
         return std::vector<StoredItem>{Patch("p.patch", "old program", "new program")};
       },
       [](const std::string &p) { return p + "/old.txt"; },
       [](Tree *tree) { (*tree)["bin/app"] = "file 0100755 new program"; }},
  };
  for (const Link &link : links) {
    for (const Action &action : actions) {
      SCOPED_TRACE(std::string(action.what) + " through " + link.prefix);
      Reset();
      const Tree app = TreeSnapshot(appDir_);
      const Tree outside = TreeSnapshot(outsideDir_);
      // First a removal of nothing in a folder inside whose name is as
      // long as "abs": what was found of that folder says nothing of the
      // next one.
      WriteUpdate("remove \"bin/none.txt\"\n" + action.manifest(link.prefix),
                  action.items(link.prefix));

      if (link.inside) {
        EXPECT_EQ(Run(), 0) << UpdateLog();
        EXPECT_EQ(Status(), "succeeded\n");
        Tree expected = app;
        action.change(&expected);
        EXPECT_EQ(TreeSnapshot(appDir_), expected);
      } else {
        EXPECT_EQ(Run(), 1);
        EXPECT_EQ(Status(), "failed: 43\n");
        EXPECT_EQ(TreeSnapshot(appDir_), app);
        std::string line = "check_path_beneath: path leads out of the installation: " +
                           action.refused(link.prefix) + "\n";
        EXPECT_NE(UpdateLog().find(line), std::string::npos) << UpdateLog();
      }
      EXPECT_EQ(TreeSnapshot(outsideDir_), outside);
    }
  }
}

// A link that is itself the path: what replaces or removes it takes the
// link away and leaves its target alone, even when that lies outside or
// does not exist; a patch, which reads the file it patches, refuses one
// that leads out.
TEST_F(OutsidePathsTest, ALinkAsTheLastComponentIsReplacedButNeverWrittenThrough) {
  const std::string failingPatch = "patch \"bad.patch\" \"bin/app\"\n";
  struct Case {
    const char *what;
    std::string manifest;
    std::string status;
    std::function<void(Tree *)> change;  // on success
  } cases[] = {
      {"remove of a link out", "remove \"tool\"\n", "succeeded\n",
       [](Tree *tree) { tree->erase("tool"); }},
      {"add over a link out", "add \"tool\"\n", "succeeded\n",
       [](Tree *tree) { (*tree)["tool"] = "file 0100644 new"; }},
      {"add over a dangling link out", "add \"dangling\"\n", "succeeded\n",
       [](Tree *tree) { (*tree)["dangling"] = "file 0100644 new"; }},
      {"failed add over a dangling link out", "add \"dangling\"\n" + failingPatch, "failed: 42\n",
       [](Tree *) {}},
      {"patch of a link out", "patch \"p.patch\" \"tool\"\n", "failed: 43\n", [](Tree *) {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ASSERT_EQ(symlink((outsideCanonical_ + "/old.txt").c_str(), App("tool").c_str()), 0);
    ASSERT_EQ(symlink((outsideCanonical_ + "/new.txt").c_str(), App("dangling").c_str()), 0);
    const Tree app = TreeSnapshot(appDir_);
    const Tree outside = TreeSnapshot(outsideDir_);
    WriteUpdate(c.manifest, {Item("tool", "new"), Item("dangling", "new"),
                             Patch("p.patch", "old data", "new data"),
                             Patch("bad.patch", "other program", "new program")});

    Run();
    EXPECT_EQ(Status(), c.status) << UpdateLog();
    Tree expected = app;
    c.change(&expected);
    EXPECT_EQ(TreeSnapshot(appDir_), expected);
    EXPECT_EQ(TreeSnapshot(outsideDir_), outside);
  }
}

// A link planted at the path right after the updater moved the file there
// to its backup name (by a shim in the updater, as a rival process could):
// the new file is made only where nothing stands, so the update fails
// without writing through the link, and the installation and what the
// link points to stay as they were.
TEST_F(OutsidePathsTest, ALinkPlantedAfterTheBackupIsNeverWrittenThrough) {
  struct Case {
    const char *what;
    std::string manifest;
  } cases[] = {
      {"add", "add \"data/old.txt\"\n"},
      {"patch", "patch \"p.patch\" \"data/old.txt\"\n"},
  };
  for (const Case &c : cases) {
    for (const char *target : {"old.txt", "new.txt"}) {
      SCOPED_TRACE(std::string(c.what) + " with a link planted to " + target);
      Reset();
      const Tree app = TreeSnapshot(appDir_);
      const Tree outside = TreeSnapshot(outsideDir_);
      WriteUpdate(c.manifest,
                  {Item("data/old.txt", "new data"), Patch("p.patch", "old data", "new data")});
      char canonical[PATH_MAX];
      ASSERT_NE(realpath(App("data").c_str(), canonical), nullptr);

      EXPECT_EQ(Run({}, {"LD_PRELOAD=" PLANT_LINK_SHIM, "ASAN_OPTIONS=" + AsanOptionsWithPreload(),
                         "PLANT_PATH=" + std::string(canonical) + "/old.txt",
                         "PLANT_TARGET=" + outsideCanonical_ + "/" + target}),
                1);
      EXPECT_NE(ReadFile(Path("stderr.txt")).find("plant_link_shim: planted a link"),
                std::string::npos)
          << ReadFile(Path("stderr.txt"));
      EXPECT_EQ(Status(), "failed: 7\n") << UpdateLog();
      EXPECT_EQ(TreeSnapshot(appDir_), app);
      EXPECT_EQ(TreeSnapshot(outsideDir_), outside);
    }
  }
}

// "rmrfdir" of a folder that is a link out of the installation removes
// nothing, neither what the link points to nor the link.
TEST_F(OutsidePathsTest, RmrfdirOfALinkOutFailsAndTouchesNothing) {
  for (const char *folder : {"lib/./", "lib/"}) {
    SCOPED_TRACE(folder);
    Reset();
    WriteFile(outsideDir_ + "/keep.txt", "kept");
    ASSERT_EQ(mkdir((outsideDir_ + "/sub").c_str(), 0755), 0);
    WriteFile(outsideDir_ + "/sub/deep.txt", "deep");
    ASSERT_EQ(symlink(outsideCanonical_.c_str(), App("lib").c_str()), 0);
    const Tree app = TreeSnapshot(appDir_);
    const Tree outside = TreeSnapshot(outsideDir_);
    WriteUpdate(std::string("rmrfdir \"") + folder + "\"\n", {});

    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Status(), "failed: 43\n") << UpdateLog();
    EXPECT_EQ(TreeSnapshot(appDir_), app);
    EXPECT_EQ(TreeSnapshot(outsideDir_), outside);
  }
}

}  // namespace
