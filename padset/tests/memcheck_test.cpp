// The setup and sub-device tests of this program run again under
// valgrind's memcheck: the library, the media graph and the setup parser
// then show no memory error and no lost block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadWhole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PadsetMemcheck, SetupsRunClean) {
  if (std::string(MEMCHECK_PROGRAM).empty()) GTEST_SKIP() << MEMCHECK_SKIP_REASON;
  char dir[] = "/tmp/padset-memcheck-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/memcheck.log";
  const std::string out = std::string(dir) + "/out.txt";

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
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string logText = ReadWhole(log), outText = ReadWhole(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << logText << outText;
  EXPECT_NE(logText.find("ERROR SUMMARY: 0 errors"), std::string::npos) << logText;
  // The tests themselves ran and passed under the checker.
  EXPECT_NE(outText.find("[  PASSED  ]"), std::string::npos) << outText;
  EXPECT_EQ(outText.find("[  FAILED  ]"), std::string::npos) << outText;
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
