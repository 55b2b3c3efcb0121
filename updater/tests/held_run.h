// A run of a program held by the hold shim (hold_shim.cpp) just before it
// first opens a chosen file, so that a test can act at a known point of
// the run (take a lock, change a file) and then let it go on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct HeldRun {
  pid_t pid = -1;
  int release = -1;  // the pipe's writing end; closing it lets the run go on
};

// Starts the program with the arguments, the shim preloaded, standard
// error into errPath, no display. True once the program is held before
// its first opening of holdPath; false when it ended before (or did not
// get there within the deadline). pipePath is a new named pipe's path.
bool StartHeldRun(HeldRun *run, const std::string &shim, const std::string &program,
                  const std::vector<std::string> &args, const std::string &holdPath,
                  const std::string &pipePath, const std::string &errPath);

// Lets the held program go on.
void ReleaseHeldRun(HeldRun *run);

// The program's exit status once it ends, or -1 when it did not end
// normally within the deadline (it is killed then).
int WaitForHeldRun(HeldRun *run);
