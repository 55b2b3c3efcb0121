// Running a program as a child process: its exit status, and what it
// wrote on standard output and standard error.
#pragma once

#include <string>
#include <vector>

// How a program is started.
struct Launch {
  // Not an aggregate, so that a braced list of environment changes given
  // to the status-only RunProgram below never reads as a Launch.
  Launch() {}

  std::string workingDir;                // the caller's own when empty
  std::vector<std::string> environment;  // "NAME=value" sets, "NAME" unsets, in order
  bool asNobody = false;                 // drop to the unprivileged user first
  std::string stdoutPath;                // standard output to this file, not captured
  std::string stderrPath;                // standard error to this file, not captured
  bool passThrough = false;  // standard output and error not redirected stay the caller's
  // When above 0, a program still running after this many seconds is
  // killed (a program that would hang, e.g. on a named pipe).
  int deadlineSeconds = 0;
};

// Started in dir, with nothing else changed.
Launch In(const std::string &dir);

// How a program ended: exit status (-1 when it did not exit normally),
// what it wrote to standard output and standard error (empty where that
// went to a file or passed through), and the signal that ended it (0 when
// it exited).
struct Outcome {
  int status;
  std::string out;
  std::string err;
  int signal = 0;
  bool timedOut = false;  // killed at the launch's deadline
};

// Runs program (found on PATH when it has no "/") with args; argv[0] is
// the program text itself. The capture files are opened before the fork,
// so that a child that drops to the unprivileged user can still write
// them.
Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const Launch &launch);

// Runs program with args and returns its exit status, or -1 when it did
// not exit normally. Each environment change is "NAME=value" to set or
// "NAME" to unset; standard error goes to the file stderrPath when one is
// given, standard output stays the caller's; the program starts in
// workingDir when one is given.
int RunProgram(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &environment = {}, const std::string &stderrPath = "",
               const std::string &workingDir = "");
