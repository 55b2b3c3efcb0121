// The dirscribe program as a process: options, help, the banner, which
// path it lists, refused paths and exit statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

class DirscribeProgram : public TempDirTest {};

const char kHelpText[] =
    "\nUsage: dirscribe [<options>]\n"
    "\nOptions:\n"
    " -P  show parent folder indicator\n"
    " -H  also list hidden files/directories\n"
    " -t  show time attributes\n"
    " -p  show permission attributes\n"
    " -o  show file owner attribute\n"
    " -g  show file group attribute\n"
    " -h  this help message\n"
    "\nArguments:\n"
    " <path>  the folder or file to list; the current folder when none is given\n";

// Help stops the program at once, under any name it is started with:
// nothing is listed and options after -h are not looked at.
TEST_F(DirscribeProgram, HelpNamesTheProgramAndStopsAtOnce) {
  ASSERT_EQ(symlink(DIRSCRIBE_PROGRAM, Path("other-name").c_str()), 0);
  std::string banner = Banner();
  ASSERT_FALSE(banner.empty());
  EXPECT_EQ(banner.back(), '\n');
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-th"}, {"-h", "-Z", "missing"}, {"-P", "-h", "-Q"}};
  for (const std::vector<std::string> &args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Outcome run = RunInUtf8(Path("other-name"), args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, banner + kHelpText);
  }
}

// An unknown letter gets the option parser's own message and changes
// nothing else.
TEST_F(DirscribeProgram, UnknownOptionIsReportedAndTheListingGoesOn) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  WriteFile(Path("dir/f"), "abc");
  Outcome run = RunDirscribe({"-Z", Path("dir")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Document({"  <file name=\"f\" size=\"3\" />"}));
  // The parser reports the letter while the options are read, before the
  // banner.
  EXPECT_EQ(run.err, std::string(DIRSCRIBE_PROGRAM) + ": invalid option -- 'Z'\n" + Banner());
}

// Without a path the working directory is listed, with bare names; of
// several paths only the first counts.
TEST_F(DirscribeProgram, ListsTheWorkingDirectoryOrTheFirstPath) {
  ASSERT_EQ(mkdir(Path("first").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("second").c_str(), 0755), 0);
  WriteFile(Path("first/one"), "1");
  WriteFile(Path("second/two"), "22");

  Outcome here = RunDirscribe({}, In(Path("first")));
  EXPECT_EQ(here.status, 0);
  EXPECT_EQ(here.out, Document({"  <file name=\"one\" size=\"1\" />"}));
  EXPECT_EQ(here.err, Banner());

  Outcome first = RunDirscribe({"first", "second"}, In(dir_));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, Document({"  <file name=\"one\" size=\"1\" />"}));
}

// Paths that climb above where they start are refused before anything is
// written; names that only look like ".." are listed.
TEST_F(DirscribeProgram, RefusesPathsThatClimbAndListsLookAlikes) {
  for (const char *name : {"...", "..x", ".hidden", "a"}) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0);
    WriteFile(Path(name) + "/inside", "in");
  }
  const std::string banner = Banner();
  for (const char *path : {"../x", "..", "../", "a/../a", "a/..", "./a/..", "/tmp/../tmp"}) {
    SCOPED_TRACE(path);
    Outcome run = RunDirscribe({"-P", path}, In(Path("a")));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, banner + "Invalid argument\n");
  }
  struct Accepted {
    const char *path;
    int status;
    std::vector<std::string> entries;
  };
  const std::vector<std::string> inside = {"  <file name=\"inside\" size=\"2\" />"};
  const Accepted accepted[] = {
      {"...", 0, inside},  {"..x", 0, inside}, {".hidden", 0, inside}, {"./..x/", 0, inside},
      {"a/./", 0, inside}, {"a/...", 1, {}},  // passes the check, then does not exist
  };
  for (const Accepted &c : accepted) {
    SCOPED_TRACE(c.path);
    Outcome run = RunDirscribe({c.path}, In(dir_));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, Document(c.entries));
  }
  // The three-character "/.." is the root directory itself; whether every
  // entry of "/" can be read here is not the point, only that the path
  // is taken.
  Outcome root = RunDirscribe({"/.."}, In(dir_));
  EXPECT_EQ(root.out.rfind(DocumentHead(), 0), 0u);
  EXPECT_EQ(root.err.find("Invalid argument"), std::string::npos);
}

// A path that cannot be listed still gets a complete document, without
// entries; the error text is the one for ENOTDIR whatever the cause.
TEST_F(DirscribeProgram, PathThatIsNeitherFileNorDirectoryGivesAnEmptyDocument) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  WriteFile(Path("file"), "x");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"missing"}, {}}, {{"-P", "missing"}, {"  <parent-folder />"}},         {{"fifo"}, {}},
      {{"file/"}, {}},   {{"-P", "missing/deeper/"}, {"  <parent-folder />"}},
  };
  const std::string banner = Banner();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome run = RunDirscribe(c.args, In(dir_));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, Document(c.lines));
    EXPECT_EQ(run.err, banner + "Not a directory\n");
  }
}

// A document that cannot be written whole is a failure of the program,
// not a listing.
TEST_F(DirscribeProgram, FailedStandardOutputEndsWithAnError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  WriteFile(Path("f"), "x");
  Launch launch;
  launch.workingDir = dir_;
  launch.stdoutPath = "/dev/full";
  Outcome run = RunDirscribe({"-tpog"}, launch);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Banner() + "No space left on device\n");
}

}  // namespace
