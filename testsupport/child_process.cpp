/*
 * Forks children to run test code, optionally after dropping to the unprivileged user.
 * WhyNobodyCannotReach uses this to run stat as that user and turns the child's exit status into a
 * reason to skip.
 */
#include "testsupport/child_process.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

bool DropToNobody() {
  // Groups first, then gid, then uid: once the uid is dropped the process may no longer change its
  // groups or gid.
  return setgroups(0, nullptr) == 0 && setresgid(kNobodyGid, kNobodyGid, kNobodyGid) == 0 &&
         setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0;
}

int RunInChild(const std::function<int()> &body, bool asNobody) {
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (asNobody && !DropToNobody()) _exit(120);
    int status = body();
    // What the body wrote through buffered streams (a log among them)
    // must reach its files before _exit skips the exit handlers.
    fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string WhyNobodyCannotReach(const std::string &path) {
  int status = RunInChild(
      [&] {
        struct stat st;
        // Exit 0 means reachable, 1 means denied by permission, and 2 means any other stat error.
        return stat(path.c_str(), &st) == 0 ? 0 : errno == EACCES ? 1 : 2;
      },
      true);
  if (status == 0) return "";
  if (status == 1)
    return "the unprivileged user cannot reach " + path +
           ": a directory above it is closed to others (set TMPDIR elsewhere, or build elsewhere)";
  return "cannot find out whether the unprivileged user can reach " + path;
}
