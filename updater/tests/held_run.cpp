/*
 * Starts a program under the hold shim, waits until the shim holds it, then lets it go on and
 * collects its exit status. StartHeldRun forks and execs the program with the shim's environment,
 * while the parent polls a non-blocking write open of the named pipe; the write end it gets is
 * kept in HeldRun::release. ReleaseHeldRun closes that end, which ends the shim's read loop.
 * WaitForHeldRun releases first, so its wait never stalls on a held run, and both waits use the
 * same deadline length.
 */
#include "held_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous enough for a run under emulation.
constexpr std::chrono::seconds kDeadline(60);

}  // namespace

bool StartHeldRun(HeldRun *run, const std::string &shim, const std::string &program,
                  const std::vector<std::string> &args, const std::string &holdPath,
                  const std::string &pipePath, const std::string &errPath) {
  // A pipe left by an earlier run would make mkfifo fail with EEXIST, so any file at the path is
  // removed first.
  unlink(pipePath.c_str());
  if (mkfifo(pipePath.c_str(), 0600) != 0) return false;
  // Flushing stdio before fork keeps output buffered in the parent from being written a second
  // time by the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::string asanOptions = AsanOptionsWithPreload();
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("HOLD_PATH", holdPath.c_str(), 1);
    setenv("HOLD_PIPE", pipePath.c_str(), 1);
    unsetenv("DISPLAY");
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the stdio flushing and exit handlers copied from
    // the parent, and the status 127 reaches WaitForHeldRun.
    _exit(127);
  }
  run->pid = pid;
  // An open for writing succeeds once the held program has the pipe open
  // for reading.
  Clock::time_point deadline = Clock::now() + kDeadline;
  for (;;) {
    run->release = open(pipePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (run->release >= 0) return true;
    // ENXIO only means no reader has the pipe open yet; any other error, or passing the deadline,
    // fails while pid stays set, so WaitForHeldRun can still reap or kill the child.
    if (errno != ENXIO || Clock::now() > deadline) return false;
    // A child that ended before opening the pipe is reaped here, and the pid of -1 makes a later
    // WaitForHeldRun return -1 at once.
    if (waitpid(run->pid, nullptr, WNOHANG) == run->pid) {
      run->pid = -1;
      return false;
    }
    usleep(10000);
  }
}

void ReleaseHeldRun(HeldRun *run) {
  if (run->release >= 0) close(run->release);
  run->release = -1;
}

int WaitForHeldRun(HeldRun *run) {
  ReleaseHeldRun(run);
  if (run->pid <= 0) return -1;
  Clock::time_point deadline = Clock::now() + kDeadline;
  int status = 0;
  while (waitpid(run->pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      // The killed child is reaped with a blocking wait so that no zombie is left behind.
      kill(run->pid, SIGKILL);
      waitpid(run->pid, nullptr, 0);
      run->pid = -1;
      return -1;
    }
    usleep(10000);
  }
  run->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
