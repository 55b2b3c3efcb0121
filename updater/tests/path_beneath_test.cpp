#include "fileops/path_beneath.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "base/limits.h"
#include "base/result_codes.h"
#include "test_support.h"

namespace {

// The working directory is "inst" in the temporary directory, as the
// apply-to directory is during an update; "outside" stands beside it.
class PathBeneathTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    originalDir_ = cwd;
    for (const char *dir : {"inst", "inst/d", "inst/d/sub", "outside"})
      ASSERT_EQ(mkdir(Path(dir).c_str(), 0755), 0) << dir;
    WriteFile(Path("inst/d/f"), "f");
    char canonical[PATH_MAX];
    ASSERT_NE(realpath(Path("inst").c_str(), canonical), nullptr);
    inst_ = canonical;
    ASSERT_NE(realpath(Path("outside").c_str(), canonical), nullptr);
    outside_ = canonical;
    ASSERT_EQ(chdir(Path("inst").c_str()), 0);
  }

  void TearDown() override {
    if (!originalDir_.empty()) {
      EXPECT_EQ(chdir(originalDir_.c_str()), 0);
    }
    TempDirTest::TearDown();
  }

  void Link(const std::string &target, const char *name) {
    ASSERT_EQ(symlink(target.c_str(), name), 0) << name;
  }

  std::string originalDir_, inst_, outside_;
};

// Every case goes through the check with the kernel's help and through
// the walk alone: both must agree, whichever the kernel can answer.
TEST_F(PathBeneathTest, LinksMayLeadAnywhereInsideButNotOut) {
  Link("d", "in");
  Link(inst_ + "/d", "absin");
  Link("../d", "d/back");
  Link(outside_, "abs");
  Link("..", "up");
  Link("../..", "d/up2");
  Link("../outside", "relout");
  Link("d/hop", "chain");
  Link("../..", "d/hop");
  Link("missing", "danglingin");
  Link(outside_ + "/missing", "danglingout");
  Link("loop2", "loop1");
  Link("loop1", "loop2");
  // Out and back in again still went out.
  Link(inst_ + "/../inst/d", "outandback");
  // Once a component is missing or not a directory, the rest counts by
  // its text: the update may create those directories first.
  Link("notyet/../../outside", "later");
  Link("d/f/../../..", "throughfile");

  struct Case {
    const char *path;
    bool followLast;
    int result;
  } cases[] = {
      {"x", false, RESULT_OK},
      {"d/f", false, RESULT_OK},
      {"./d/./f", true, RESULT_OK},
      {"d/sub/new/deeper/x", false, RESULT_OK},
      {"in/f", true, RESULT_OK},
      {"absin/sub/x", false, RESULT_OK},
      {"absin", true, RESULT_OK},
      {"d/back/f", true, RESULT_OK},
      {"danglingin/x", false, RESULT_OK},
      // The kernel refuses a loop itself: every use of it fails.
      {"loop1/x", false, RESULT_OK},
      // The last component is only looked through on request.
      {"abs", false, RESULT_OK},
      {"abs", true, RESULT_PATH_OUTSIDE},
      {"abs/x", false, RESULT_PATH_OUTSIDE},
      {"abs/new/x", false, RESULT_PATH_OUTSIDE},
      {"up/x", false, RESULT_PATH_OUTSIDE},
      {"d/up2/x", false, RESULT_PATH_OUTSIDE},
      {"relout/x", false, RESULT_PATH_OUTSIDE},
      {"chain/inst/x", false, RESULT_PATH_OUTSIDE},
      {"danglingout/x", false, RESULT_PATH_OUTSIDE},
      {"outandback/f", true, RESULT_PATH_OUTSIDE},
      {"later/x", false, RESULT_PATH_OUTSIDE},
      {"throughfile/x", false, RESULT_PATH_OUTSIDE},
  };
  for (const Case &c : cases) {
    for (auto check : {check_path_beneath, walk_path_beneath}) {
      SCOPED_TRACE(std::string(c.path) + (c.followLast ? " (last followed)" : "") +
                   (check == check_path_beneath ? "" : ", walk alone"));
      EXPECT_EQ(check(c.path, c.followLast), c.result);
      EXPECT_EQ(LogText(), c.result == RESULT_OK ? ""
                                                 : "check_path_beneath: path leads out of the "
                                                   "installation: " +
                                                       std::string(c.path) + "\n");
    }
  }
}

// An absolute link into the working directory is judged by the directory's
// canonical path, which is what the working directory is known by.
TEST_F(PathBeneathTest, WorkingDirectoryReachedThroughALinkStillKnowsItsOwnLinks) {
  ASSERT_EQ(chdir(originalDir_.c_str()), 0);
  ASSERT_EQ(symlink(Path("inst").c_str(), Path("instlink").c_str()), 0);
  ASSERT_EQ(chdir(Path("instlink").c_str()), 0);
  Link(inst_ + "/d", "absin");
  Link(outside_, "abs");
  for (auto check : {check_path_beneath, walk_path_beneath}) {
    EXPECT_EQ(check("absin/f", true), RESULT_OK);
    EXPECT_EQ(check("abs/f", true), RESULT_PATH_OUTSIDE);
  }
}

// A memo answers for the one folder it was filled for, the same as a
// resolution of its own would; any other folder, even one of the same
// length, is resolved anew and takes the memo's place.
TEST_F(PathBeneathTest, ResolutionMemoAnswersOnlyForItsOwnFolder) {
  Link("d", "in");
  Link("d/sub", "ds");
  ASSERT_EQ(mkdir("ab", 0755), 0);
  Link("d", "ac");
  Link(outside_, "abs");
  // Fits through "ds", not once "ds" is "d/sub".
  const std::string longName(kPathBufferSize - 4, 'n');
  const std::string paths[] = {
      "in/f",
      "in/g",
      "x",
      "y",
      "./d/f",
      "d/sub/new/deeper/x",
      "d/sub/new/deeper/y",
      "ab/x",
      "ac/x",
      "ds/a",
      "ds/" + longName,
      "abs/x",
      "abs/y",
      "in/f",
  };
  FolderMemo memo;
  for (const std::string &path : paths) {
    SCOPED_TRACE(path.substr(0, 40));
    char plain[kPathBufferSize] = "";
    char remembered[kPathBufferSize] = "";
    int expected = resolve_path_beneath(path.c_str(), plain);
    EXPECT_EQ(resolve_path_beneath_memo(path.c_str(), &memo, remembered), expected);
    if (expected == RESULT_OK) {
      EXPECT_STREQ(remembered, plain);
    }
  }

  // What the memo keeps is what the folder was when it was filled: it is
  // for a pass in which nothing on the disk changes.
  char resolved[kPathBufferSize];
  ASSERT_EQ(resolve_path_beneath_memo("in/f", &memo, resolved), RESULT_OK);
  ASSERT_EQ(unlink("in"), 0);
  Link("d/sub", "in");
  EXPECT_EQ(resolve_path_beneath_memo("in/g", &memo, resolved), RESULT_OK);
  EXPECT_STREQ(resolved, "d/g");
  EXPECT_EQ(resolve_path_beneath_memo("x", &memo, resolved), RESULT_OK);
  EXPECT_EQ(resolve_path_beneath_memo("in/g", &memo, resolved), RESULT_OK);
  EXPECT_STREQ(resolved, "d/sub/g");
}

// A folder found inside is kept; one refused is refused, and logged, for
// every path of it.
TEST_F(PathBeneathTest, CheckMemoKeepsOnlyAFolderFoundInside) {
  ASSERT_EQ(mkdir("ab", 0755), 0);
  Link(outside_, "ac");
  FolderMemo memo;
  struct Case {
    const char *path;
    int result;
  } cases[] = {
      {"ab/x", RESULT_OK},
      {"ac/x", RESULT_PATH_OUTSIDE},
      {"ac/y", RESULT_PATH_OUTSIDE},
      {"ab/y", RESULT_OK},
      {"x", RESULT_OK},
      {"ac/z", RESULT_PATH_OUTSIDE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_path_beneath_memo(c.path, &memo), c.result);
    EXPECT_EQ(LogText(), c.result == RESULT_OK ? ""
                                               : "check_path_beneath: path leads out of the "
                                                 "installation: " +
                                                     std::string(c.path) + "\n");
  }
}

using PathBeneathAsNobody = PathBeneathTest;

// Where the unprivileged user may not look, the check cannot follow the
// link, and neither can anything that uses the path: it passes.
TEST_F(PathBeneathAsNobody, PathTheCallerMayNotSearchPasses) {
  SKIP_UNLESS_ROOT();
  ASSERT_EQ(mkdir("locked", 0700), 0);
  Link(outside_, "locked/abs");
  auto body = [](int (*check)(const char *, bool)) {
    return [check] { return check("locked/abs/x", false); };
  };
  EXPECT_EQ(RunInChild(body(check_path_beneath), true), RESULT_OK);
  EXPECT_EQ(RunInChild(body(walk_path_beneath), true), RESULT_OK);
  // Root may look, and is refused.
  EXPECT_EQ(check_path_beneath("locked/abs/x", false), RESULT_PATH_OUTSIDE);
}

}  // namespace
