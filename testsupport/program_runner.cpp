/*
 * Runs a program in a forked child and gathers how it ended. Capture files are made before the
 * fork. The child applies environment changes, redirects output, changes directory, drops
 * privileges and execs. The parent waits, polling against a deadline when one is set, then reads
 * the captures back. The status-only RunProgram builds a pass-through Launch and keeps only the
 * status.
 */
#include "testsupport/program_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "testsupport/child_process.h"

Launch In(const std::string &dir) {
  Launch launch;
  launch.workingDir = dir;
  return launch;
}

// Everything in a capture file, which is then closed; empty for none.
static std::string ReadCapture(FILE *stream) {
  std::string text;
  if (!stream) return text;
  // The child wrote through the shared file offset, so reading starts from the beginning; this
  // function also closes the stream.
  rewind(stream);
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), stream)) > 0) text.append(chunk, got);
  fclose(stream);
  return text;
}

// Points the descriptor target at the file path when one is given, else
// at the capture file when there is one; false when that fails.
static bool Redirect(int target, const std::string &path, FILE *capture) {
  // With no path and no capture file, as with passThrough, the descriptor stays the caller's.
  if (path.empty()) return !capture || dup2(fileno(capture), target) >= 0;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // If open returned the target number itself, nothing needs moving, and closing fd would close
  // the target.
  if (fd == target) return true;
  bool moved = dup2(fd, target) >= 0;
  close(fd);
  return moved;
}

Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const Launch &launch) {
  // Unnamed files hold what the program writes.
  FILE *out = nullptr, *err = nullptr;
  if (!launch.passThrough) {
    out = tmpfile();
    err = tmpfile();
    if (!out || !err) {
      if (out) fclose(out);
      if (err) fclose(err);
      return {-1, "", "cannot make capture files"};
    }
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Changes apply in order, so a later entry for the same name wins: "A=b" sets A to b, and "A"
    // unsets A.
    for (const std::string &change : launch.environment) {
      size_t equals = change.find('=');
      if (equals == std::string::npos)
        unsetenv(change.c_str());
      else
        setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
    }
    // Redirecting before the privilege drop opens the output files with the caller's rights. Setup
    // failures leave with 126 (redirect), 125 (chdir), 124 (drop) or 127 (exec).
    if (!Redirect(1, launch.stdoutPath, out) || !Redirect(2, launch.stderrPath, err)) _exit(126);
    if (!launch.workingDir.empty() && chdir(launch.workingDir.c_str()) != 0) _exit(125);
    if (launch.asNobody && !DropToNobody()) _exit(124);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  bool timedOut = false, waited = false;
  // Polls every 10 ms without blocking. A waitpid error ends the loop with waited false.
  if (pid > 0 && launch.deadlineSeconds > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(launch.deadlineSeconds);
    for (;;) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got != 0) {
        waited = got == pid;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        // Kills the child, then a blocking wait reaps it, so status reports the killing signal.
        kill(pid, SIGKILL);
        timedOut = true;
        waited = waitpid(pid, &status, 0) == pid;
        break;
      }
      usleep(10000);
    }
  } else {
    // A failed fork leaves waited false, so status becomes -1.
    waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  }
  bool exited = waited && WIFEXITED(status);
  bool signaled = waited && WIFSIGNALED(status);
  // The captures are read in every case, which also closes both files.
  Outcome outcome = {exited ? WEXITSTATUS(status) : -1, ReadCapture(out), ReadCapture(err),
                     signaled ? WTERMSIG(status) : 0};
  outcome.timedOut = timedOut;
  return outcome;
}

int RunProgram(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &environment, const std::string &stderrPath,
               const std::string &workingDir) {
  Launch launch;
  launch.environment = environment;
  launch.stderrPath = stderrPath;
  launch.workingDir = workingDir;
  launch.passThrough = true;
  return RunProgram(program, args, launch).status;
}
