// dirscribe lists a folder under valgrind's memcheck: no memory error, no
// lost block, and the same document as without it.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class DirscribeMemcheck : public TempDirTest {};

TEST_F(DirscribeMemcheck, ListingRunsClean) {
  // An empty MEMCHECK_PROGRAM means no memcheck program is available, so the test skips with the
  // configured reason instead of failing.
  if (std::string(MEMCHECK_PROGRAM).empty()) GTEST_SKIP() << MEMCHECK_SKIP_REASON;
  const std::string folder = Path("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
  WriteFile(folder + "/plain.txt", "plain");
  // Markup characters, a tab and quotes make the escaping code run under memcheck.
  WriteFile(folder + "/a & <b>\t\"c\"", "needs escaping", 0600);
  WriteFile(folder + "/.hidden", "");
  // The control byte sends this name down the path that leaves a name out.
  WriteFile(folder + "/bad\x01name", "left out");
  ASSERT_EQ(symlink("plain.txt", (folder + "/link").c_str()), 0);

  const std::vector<std::string> options = {"-P", "-H", "-t", "-p", "-o", "-g", folder};
  Launch utf8;
  utf8.environment = {"LC_ALL=C.UTF-8"};
  // This run without valgrind gives the reference document, which the checked run must match
  // exactly.
  Outcome plain = RunDirscribe(options, utf8);
  ASSERT_EQ(plain.status, 0) << plain.err;

  std::vector<std::string> args;
  std::istringstream memcheckOptions(MEMCHECK_OPTIONS);
  // MEMCHECK_OPTIONS is split at white space, one argument per word.
  for (std::string option; memcheckOptions >> option;) args.push_back(option);
  // Valgrind's report goes to its own file, so the program's output stays comparable and the log
  // can be shown when a check fails.
  args.push_back("--log-file=" + Path("memcheck.log"));
  args.push_back(DIRSCRIBE_PROGRAM);
  args.insert(args.end(), options.begin(), options.end());
  Outcome checked = RunProgram(MEMCHECK_PROGRAM, args, utf8);
  const std::string log = ReadFile(Path("memcheck.log"));
  EXPECT_EQ(checked.status, 0) << log;
  // The summary line is searched for separately, because valgrind passes on the program's own exit
  // status unless told otherwise.
  EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
  EXPECT_EQ(checked.out, plain.out);
}

}  // namespace
