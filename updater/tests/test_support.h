// Small helpers shared by the updater's tests: a fresh temporary directory
// per test, whole-file reads and writes, and running code in a child
// process (as root or as an unprivileged user).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Uid and gid of the unprivileged user that permission tests run as.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// A fixture that gives each test an empty directory of its own, removed
// afterwards, and the update log open on "test.log" inside it.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Path of a name inside the temporary directory.
  std::string Path(const std::string &name) const;
  // Returns everything written to the update log so far and starts it anew.
  std::string LogText();

  std::string dir_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
// The path in a buffer of its own, as the callers of the file helpers
// pass writable paths.
std::vector<char> WritableCopy(const std::string &path);
bool Exists(const std::string &path);
// The full mode word of the path (links not followed), or 0 when missing.
mode_t ModeOf(const std::string &path);

// Runs body in a forked child and returns the child's exit status, or -1
// when it did not exit normally. With asNobody the child first drops to
// the unprivileged user. The child flushes the update log and leaves with
// _exit, so the parent's exit handlers do not run twice.
int RunInChild(const std::function<int()> &body, bool asNobody);

// Runs a program with the arguments (argv[0] is the program path) and
// returns its exit status, or -1 when it did not exit normally. Each
// environment change is "NAME=value" to set or "NAME" to unset; standard
// error goes to the file stderrPath when one is given; the program starts
// in workingDir when one is given.
int RunProgram(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &environment = {}, const std::string &stderrPath = "",
               const std::string &workingDir = "");

// Everything below a directory: relative path -> a description of the
// object (kind, full mode word, and content or link target), to compare
// whole trees.
std::map<std::string, std::string> TreeSnapshot(const std::string &dir);

// Bytes from a fixed generator: the same size and seed give the same
// bytes, which compress poorly.
std::string PseudoRandomBytes(size_t size, uint32_t seed);

// The old bytes with scattered changes, a moved block and a new tail, so
// that a patch has differences, moves and extra bytes to carry.
std::string EditedBytes(const std::string &old);

// The snapshot without the entries at or below the given relative paths.
std::map<std::string, std::string> TreeWithout(std::map<std::string, std::string> tree,
                                               const std::vector<std::string> &paths);

// Skips the current test unless the process is root, which running code
// as another user needs.
#define SKIP_UNLESS_ROOT()                                                                \
  do {                                                                                    \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run code as an unprivileged user"; \
  } while (0)

// A relative path of exactly the given length (at least 1), made of
// components of at most 200 characters; every directory on it is created
// below base (or is there already), the last component is not.
std::string LongRelativePath(const std::string &base, size_t length);

// Empty when the unprivileged user can reach path by its name, which needs
// search permission on every directory above it; otherwise why not. The
// temporary directory lies where TMPDIR says, perhaps below a home
// directory closed to others.
std::string WhyNobodyCannotReach(const std::string &path);

// Skips the current test unless the unprivileged user can reach path.
#define SKIP_UNLESS_NOBODY_REACHES(path)           \
  do {                                             \
    std::string why_ = WhyNobodyCannotReach(path); \
    if (!why_.empty()) GTEST_SKIP() << why_;       \
  } while (0)
