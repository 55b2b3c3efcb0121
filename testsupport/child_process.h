// Running code in a forked child, as root or as the unprivileged user, and
// the skips for tests that need either.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

// Uid and gid of the unprivileged user that permission tests run as.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// Drops every id and supplementary group to the unprivileged user; false
// when one of the calls fails.
bool DropToNobody();

// Runs body in a forked child and returns the child's exit status, or -1
// when it did not exit normally. With asNobody the child first drops to
// the unprivileged user. The child flushes its streams and leaves with
// _exit, so the parent's exit handlers do not run twice.
int RunInChild(const std::function<int()> &body, bool asNobody);

// Empty when the unprivileged user can reach path by its name, which needs
// search permission on every directory above it; otherwise why not. The
// temporary and build directories may lie below a home directory closed
// to others.
std::string WhyNobodyCannotReach(const std::string &path);

// Skips the current test unless the process is root, which running code
// as another user needs.
#define SKIP_UNLESS_ROOT()                                                                \
  do {                                                                                    \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run code as an unprivileged user"; \
  } while (0)

// Skips the current test unless the unprivileged user can reach path.
#define SKIP_UNLESS_NOBODY_REACHES(path)           \
  do {                                             \
    std::string why_ = WhyNobodyCannotReach(path); \
    if (!why_.empty()) GTEST_SKIP() << why_;       \
  } while (0)
