// Permission letters as a caller who is not the owner sees them, and
// directories that such a caller cannot read. These run as the
// unprivileged user and need root to get there.
#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dirscribe.h"
#include "test_support.h"

namespace {

class DirscribePermissionsAsNobody : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (geteuid() != 0) return;
    // Owned by root, open to all: "d/theirs" (0666); owned by the
    // unprivileged user: "d/mine" (0640).
    ASSERT_EQ(mkdir(Path("d").c_str(), 0777), 0);
    ASSERT_EQ(chmod(Path("d").c_str(), 0777), 0);
    WriteFile(Path("d/theirs"), "1", 0666);
    WriteFile(Path("d/mine"), "22", 0640);
    ASSERT_EQ(chown(Path("d/mine").c_str(), kNobodyUid, kNobodyGid), 0);
  }
};

std::string Element(const std::string &name, const std::string &size,
                    const std::string &attributes) {
  return "  <file name=\"" + name + "\" size=\"" + size + "\"" + attributes + " />";
}

// Without -o and -g, the letters say what the caller may do: the owner's
// and group's read and write bits count only for the owner and the
// group (or root). With -o or -g they show the stored bits of the owner
// or group that the attribute names. "D" follows the directory's bits as
// the same caller sees them.
TEST_F(DirscribePermissionsAsNobody, LettersShowWhatTheCallerMayDo) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(DIRSCRIBE_PROGRAM);
  struct Case {
    bool asNobody;
    std::vector<std::string> args;
    std::vector<std::string> entries;
  };
  const std::string none = " user-perm=\"\" group-perm=\"\"";
  const Case cases[] = {
      {true,
       {"-p", "d"},
       {Element("mine", "2", " user-perm=\"RW\" group-perm=\"R\" other-perm=\"D\""),
        Element("theirs", "1", none + " other-perm=\"RWD\"")}},
      {true,
       {"-p", "-o", "d"},
       {Element("mine", "2",
                " owner=\"65534\" user-perm=\"RWD\" group-perm=\"R\" other-perm=\"D\""),
        Element("theirs", "1",
                " owner=\"0\" user-perm=\"RWD\" group-perm=\"\" other-perm=\"RWD\"")}},
      {true,
       {"-p", "-g", "d"},
       {Element("mine", "2",
                " group=\"65534\" user-perm=\"RW\" group-perm=\"RD\" other-perm=\"D\""),
        Element("theirs", "1",
                " group=\"0\" user-perm=\"\" group-perm=\"RWD\" other-perm=\"RWD\"")}},
      {true, {"-p", "d/theirs"}, {Element("theirs", "1", none + " other-perm=\"RWD\"")}},
      // Root sees the stored bits without -o or -g.
      {false,
       {"-p", "d"},
       {Element("mine", "2", " user-perm=\"RWD\" group-perm=\"RD\" other-perm=\"D\""),
        Element("theirs", "1", " user-perm=\"RWD\" group-perm=\"RWD\" other-perm=\"RWD\"")}},
  };
  for (const Case &c : cases) {
    std::string label = c.asNobody ? "nobody:" : "root:";
    for (const std::string &arg : c.args) label += " " + arg;
    SCOPED_TRACE(label);
    Launch launch;
    launch.workingDir = dir_;
    launch.asNobody = c.asNobody;
    Outcome run = RunDirscribe(c.args, launch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(SortedEntries(run.out), c.entries);
  }
}

// A directory whose status can be read but whose entries cannot: the
// document is finished without entries and the read permission failure
// is reported. Entries whose status cannot be read are left out.
TEST_F(DirscribePermissionsAsNobody, UnreadableDirectoriesAndEntries) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_NOBODY_REACHES(DIRSCRIBE_PROGRAM);
  ASSERT_EQ(mkdir(Path("locked").c_str(), 0711), 0);
  WriteFile(Path("locked/inside"), "x", 0644);
  ASSERT_EQ(mkdir(Path("unsearchable").c_str(), 0744), 0);
  WriteFile(Path("unsearchable/inside"), "x", 0644);
  struct Case {
    const char *path;
    int status;
    std::vector<std::string> lines;
    const char *error;
  };
  const Case cases[] = {
      {"locked", 1, {"  <parent-folder />"}, "Permission denied\n"},
      // Its file is still there to be named directly.
      {"locked/inside", 0, {"  <parent-folder />", "  <file name=\"inside\" size=\"1\" />"}, ""},
      {"unsearchable", 0, {"  <parent-folder />"}, ""},
      {"unsearchable/inside", 1, {"  <parent-folder />"}, "Not a directory\n"},
  };
  const std::string banner = Banner();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Launch launch;
    launch.workingDir = dir_;
    launch.asNobody = true;
    Outcome run = RunDirscribe({"-P", c.path}, launch);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, Document(c.lines));
    EXPECT_EQ(run.err, banner + c.error);
  }
}

// A file directly under the root directory takes "/" as its container.
// The root here is a test directory that the child makes its root.
TEST_F(DirscribePermissionsAsNobody, FileDirectlyUnderTheRootTakesItsDeleteLettersFromTheRoot) {
  SKIP_UNLESS_ROOT();
  ASSERT_EQ(mkdir(Path("root").c_str(), 0730), 0);
  ASSERT_EQ(chmod(Path("root").c_str(), 0730), 0);
  ASSERT_EQ(chown(Path("root").c_str(), kNobodyUid, kNobodyGid), 0);
  WriteFile(Path("root/name"), "abc", 0640);
  ASSERT_EQ(chown(Path("root/name").c_str(), kNobodyUid, kNobodyGid), 0);

  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  std::string root = Path("root");
  int status = RunInChild(
      [&]() {
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) return 100;
        if (setgroups(0, nullptr) != 0 || setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
            setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)
          return 101;
        return dirscribe(out, "/name", LIST_PERMS) == 0 ? 0 : 102;
      },
      false);
  ASSERT_EQ(status, 0);
  std::string written;
  rewind(out);
  char chunk[512];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), out)) > 0) written.append(chunk, got);
  fclose(out);
  EXPECT_EQ(SortedEntries(written),
            std::vector<std::string>{"  <file name=\"name\" size=\"3\" user-perm=\"RWD\" "
                                     "group-perm=\"RD\" other-perm=\"\" />"})
      << written;
}

}  // namespace
