// The reference updates applied by the real updater under valgrind's
// memcheck: no memory error and no lost block, and still the right tree.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "reference_update.h"
#include "test_support.h"

namespace {

class UpdaterMemcheck : public TempDirTest {};

// Valgrind's arguments, its log going to logPath.
// The paths whose kind, mode or content differ between two snapshots.
std::string DifferingPaths(const std::map<std::string, std::string> &a,
                           const std::map<std::string, std::string> &b) {
  std::string paths;
  for (const auto &[path, what] : a) {
    auto other = b.find(path);
    if (other == b.end() || other->second != what) paths += " " + path;
  }
  for (const auto &[path, what] : b) {
    if (!a.count(path)) paths += " " + path;
  }
  return paths;
}

std::vector<std::string> MemcheckArguments(const std::string &logPath) {
  std::vector<std::string> args;
  std::istringstream options(MEMCHECK_OPTIONS);
  for (std::string option; options >> option;) args.push_back(option);
  args.push_back("--log-file=" + logPath);
  return args;
}

TEST_F(UpdaterMemcheck, ReferenceUpdatesRunClean) {
  if (std::string(MEMCHECK_PROGRAM).empty()) GTEST_SKIP() << MEMCHECK_SKIP_REASON;
  umask(022);
  ReferenceUpdatePaths paths;
  ASSERT_TRUE(WriteReferenceUpdate(dir_, &paths));
  const std::map<std::string, std::string> expected = TreeSnapshot(paths.newTree);

  for (const std::string &updateDir : {paths.partialUpdateDir, paths.completeUpdateDir}) {
    SCOPED_TRACE(updateDir);
    const std::string installation = Path("installation");
    ASSERT_EQ(RunProgram("/bin/cp", {"-a", paths.oldTree, installation}), 0);
    const std::string log = Path("memcheck.log");
    std::vector<std::string> args = MemcheckArguments(log);
    args.insert(args.end(), {UPDATER_PROGRAM, updateDir, installation});
    // Without a display the window is left out, as on a device that
    // updates in the background; the update itself is the same.
    EXPECT_EQ(RunProgram(MEMCHECK_PROGRAM, args, {"DISPLAY"}), 0) << ReadFile(log);
    EXPECT_NE(ReadFile(log).find("ERROR SUMMARY: 0 errors"), std::string::npos) << ReadFile(log);
    EXPECT_EQ(ReadFile(updateDir + "/update.status"), "succeeded\n");
    EXPECT_EQ(DifferingPaths(TreeSnapshot(installation), expected), "");
    ASSERT_EQ(RunProgram("/bin/rm", {"-rf", installation}), 0);
  }
}

}  // namespace
