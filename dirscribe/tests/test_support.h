// Small helpers for the tests of dirscribe: a fresh temporary directory
// per test, whole-file reads and writes, running a program (the built
// dirscribe, or xmllint) with its output captured, and running code in a
// child process as an unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Uid and gid of the unprivileged user that permission tests run as.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// A fixture that gives each test an empty directory of its own (mode
// 0777, so that code run as the unprivileged user can use it too),
// removed afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Path of a name inside the temporary directory.
  std::string Path(const std::string &name) const;

  std::string dir_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);

// How a program is started.
struct Launch {
  std::string workingDir;                // the test's own when empty
  std::vector<std::string> environment;  // "NAME=value" sets, "NAME" unsets
  bool asNobody = false;                 // drop to the unprivileged user first
  std::string stdoutPath;                // standard output to this file, not captured
};

// Started in dir, with nothing else changed.
Launch In(const std::string &dir);

// How a program ended: exit status (-1 when it did not exit normally) and
// what it wrote to standard output and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs program (found on PATH when it has no "/") with args; argv[0] is
// the program text itself.
Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const Launch &launch = {});

// Runs the built dirscribe program.
Outcome RunDirscribe(const std::vector<std::string> &args, const Launch &launch = {});

// The banner that every run of dirscribe writes first to standard error.
std::string Banner();

// The lines of text without their newlines.
std::vector<std::string> Lines(const std::string &text);

// The head that every document starts with, for the given character set.
std::string DocumentHead(const std::string &codeset = "UTF-8");
// A whole document: the head, then the lines (each given without its
// newline), then the end tag.
std::string Document(const std::vector<std::string> &lines, const std::string &codeset = "UTF-8");

// The element lines of a document (those between the root tags that are
// "file" or "folder" elements), sorted, since a directory is listed in
// the order its stream returns the entries.
std::vector<std::string> SortedEntries(const std::string &document);

// Runs body in a forked child, as the unprivileged user when asNobody, and
// returns the child's exit status, or -1 when it did not exit normally.
int RunInChild(const std::function<int()> &body, bool asNobody);

// Path of xmllint, or empty when it is not installed.
std::string XmllintPath();

// Skips the current test unless the process is root, which running code
// as another user, changing owners and making device nodes need.
#define SKIP_UNLESS_ROOT()                                                                \
  do {                                                                                    \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run code as an unprivileged user"; \
  } while (0)

// Empty when the unprivileged user can reach path by its name, which needs
// search permission on every directory above it; otherwise why not. The
// build directory may lie below a home directory closed to others.
std::string WhyNobodyCannotReach(const std::string &path);

// Skips the current test unless the unprivileged user can reach path.
#define SKIP_UNLESS_NOBODY_REACHES(path)           \
  do {                                             \
    std::string why_ = WhyNobodyCannotReach(path); \
    if (!why_.empty()) GTEST_SKIP() << why_;       \
  } while (0)

// Skips the current test when xmllint, the XML parser that checks the
// documents, is not installed.
#define SKIP_UNLESS_XMLLINT()                                                              \
  do {                                                                                     \
    if (XmllintPath().empty()) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed"; \
  } while (0)
