// The tree comparison and leftover check that the tests running the
// updater many times over judge every run by.
#include "update_trees.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A tree of count files "f00", "f01", ... in the snapshot's form.
Tree Files(int count) {
  Tree tree;
  for (int i = 0; i < count; ++i) {
    char name[8];
    snprintf(name, sizeof(name), "f%02d", i);
    tree[name] = "file 0100644 content";
  }
  return tree;
}

TEST(UpdateTreesTest, DifferenceIsEmptyForEqualTreesAndNamesEachDifferingPath) {
  // Equal trees, however many entries they hold, are no difference: a run
  // whose verdict collects differences counts on it.
  EXPECT_EQ(Difference(Files(12), Files(12)), "");
  EXPECT_EQ(Difference(Tree(), Tree()), "");

  Tree got = Files(12), want = Files(12);
  got["f03"] = "file 0100755 longer content";
  got["f05"] = "link 0120777 -> f04";
  want["f05"] = "dir 0040755";
  got["extra"] = "file 0100644 ";
  got.erase("f07");
  EXPECT_EQ(Difference(got, want),
            "  extra extra\n"
            "  differs f03 (file 0100755, 14 bytes vs file 0100644, 7 bytes)\n"
            "  differs f05 (link 0120777 -> f04 vs dir 0040755)\n"
            "  missing f07\n");
}

TEST(UpdateTreesTest, DifferenceShowsTheFirstEightPaths) {
  EXPECT_EQ(Difference(Files(12), Tree()),
            "  extra f00\n  extra f01\n  extra f02\n  extra f03\n"
            "  extra f04\n  extra f05\n  extra f06\n  extra f07\n  ...\n");
  // Missing paths count on from the extra ones.
  Tree got = Files(3);
  got.erase("f00");
  Tree want = Files(12);
  want.erase("f01");
  want.erase("f02");
  for (int i = 0; i < 5; ++i) want["g" + std::to_string(i)] = "dir 0040755";
  EXPECT_EQ(Difference(got, want),
            "  extra f01\n  extra f02\n  missing f00\n  missing f03\n"
            "  missing f04\n  missing f05\n  missing f06\n  missing f07\n  ...\n");
}

struct LeftoverCase {
  const char *path;
  bool backups;         // HasLeftovers without working folders
  bool workingFolders;  // and with them
};

TEST(UpdateTreesTest, LeftoversAreBackupsAndOnRequestWorkingFolders) {
  const LeftoverCase cases[] = {
      {"bin/app", false, false},
      {"bin/app.koru-backup", true, true},
      {"lib.koru-backup/x", true, true},
      // A working folder, at the top or in the staged copy.
      {"updating", false, true},
      {"updated/updating", false, true},
      {"updating.txt", false, false},
      {"data/not-updating", false, false},
  };
  for (const LeftoverCase &c : cases) {
    SCOPED_TRACE(c.path);
    Tree tree = Files(2);
    tree[c.path] = "file 0100644 x";
    EXPECT_EQ(HasLeftovers(tree, false), c.backups);
    EXPECT_EQ(HasLeftovers(tree, true), c.workingFolders);
  }
}

}  // namespace
