// The setup and sub-device tests of this program run again under
// valgrind's memcheck: the library, the media graph and the setup parser
// then show no memory error and no lost block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/program_runner.h"

namespace {

TEST(PadsetMemcheck, SetupsRunClean) {
  if (std::string(MEMCHECK_PROGRAM).empty()) GTEST_SKIP() << MEMCHECK_SKIP_REASON;
  char dir[] = "/tmp/padset-memcheck-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/memcheck.log";

  std::vector<std::string> args = {MEMCHECK_PROGRAM};
  std::istringstream options(MEMCHECK_OPTIONS);
  for (std::string option; options >> option;) args.push_back(option);
  args.push_back("--log-file=" + log);
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  args.push_back(self);
  args.push_back("--gtest_filter=SetupFormatsTest.*:SubdevTest.*:MbusFormats*");
  Outcome run =
      RunProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()), Launch());
  const std::string logText = ReadFile(log), outText = run.out;
  EXPECT_EQ(run.status, 0) << logText << outText << run.err;
  EXPECT_NE(logText.find("ERROR SUMMARY: 0 errors"), std::string::npos) << logText;
  // The tests themselves ran and passed under the checker.
  EXPECT_NE(outText.find("[  PASSED  ]"), std::string::npos) << outText;
  EXPECT_EQ(outText.find("[  FAILED  ]"), std::string::npos) << outText;
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
