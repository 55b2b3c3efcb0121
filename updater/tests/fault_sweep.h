// What the sweeps share that run the updater program once for each of its
// file-system calls under the fault shim (fault_shim.cpp), failing that
// call or killing the program just before it: the run itself, the calls
// the shim reports, the tally of outcomes a sweep prints, the failures a
// sweep excuses with a reason, and the look of a world that a killed run
// left behind.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "update_trees.h"

// One call that the shim failed, or killed the program before.
struct ShimFault {
  std::string call, path, phase;
  bool changes;  // the call makes, writes, moves or syncs something
};

// What the shim is to do in one run.
struct FaultPlan {
  std::string dirs;           // FAULT_DIRS: "label=/abs/dir:label=/abs/dir"
  std::string calls = "all";  // FAULT_CALLS
  long at = 0;                // the call that fails or is killed before; 0: none, only counted
  bool kill = false;          // count only the calls that change the disk, and kill at `at`
  bool sticky = false;        // every counted call from `at` on fails
  int error = 0;              // the errno given; 0: the shim's own (EIO)
};

// How one run under the shim ended.
struct ShimRun {
  int exitStatus;                 // -1 when it did not exit
  int signal;                     // the signal that ended it, else 0
  std::string report;             // the shim's report as it wrote it
  std::vector<ShimFault> faults;  // the same, a call a line
  long count;                     // counted calls, -1 when the program did not exit
  std::string err;                // what it wrote on standard error
};

// Runs program with args in workDir with the shim preloaded as the plan
// says, its report and count files in workDir. The environment has no
// display (a window would only slow every run down), no replace fallback
// and no UPDATER_KEEP_PREVIOUS, then the changes of moreEnvironment
// ("NAME=value" sets, "NAME" unsets).
ShimRun RunUnderFaultShim(const char *program, const char *shim,
                          const std::vector<std::string> &args, const FaultPlan &plan,
                          const std::string &workDir,
                          const std::vector<std::string> &moreEnvironment = {});

// Empty when a run planned to be killed before call killAt was killed
// there, or ended normally before it got there; else what happened.
std::string KilledWhereTold(const ShimRun &run, long killAt);

// Whether a sweep takes point n (from 1): its share of a scenario split
// into parts, and in slow builds every stride-th point.
bool TakesPoint(long n, int parts, int part, long stride);

// Whether the status is "failed: <code>" and nothing else.
bool IsFailedStatus(const std::string &status);

// The outcomes of a sweep, counted by name with the first and last point
// of each, and printed.
struct OutcomeTally {
  long points = 0;
  struct Seen {
    long times = 0, first = 0, last = 0;
  };
  std::map<std::string, Seen> outcomes;

  void Add(const std::string &outcome, long n);
  // "<name>: <points> <what> of <count>; <outcome> <times> (N=<first> to
  // <last>), ...; <seconds> s", and the points as the test's property.
  void Print(const std::string &name, const std::string &what, long count,
             std::chrono::steady_clock::time_point start) const;
};

// ---- failures excused ----

// A failed call whose effect cannot be undone or recorded, and why.
struct FaultException {
  const char *call;  // fnmatch patterns
  const char *path;
  const char *phase;
  const char *reason;
  // The run's outcome is still known from its exit status: 0 must leave
  // the new tree, 1 the old one.
  bool treeByExit = false;
};

bool Matches(const FaultException &exception, const ShimFault &fault);

// The earliest failed call with a listed reason: a later one follows from
// it (renames that stop working fail a restore, then the status write's
// rename too). Null when none is listed.
const FaultException *FirstListed(const std::vector<ShimFault> &faults,
                                  const std::vector<FaultException> &exceptions);

// The failures around the status file and the locks taken before it, in
// the update directories of every kind of run ("update", "app/updates/0")
// and the installations ("app", "app/updated", a kept tree "bak", the
// folder "run" that holds them): the status cannot report what it cannot
// hold, so the tree is judged by the exit status.
std::vector<FaultException> StatusFileExceptions();

// Whether the log, or standard error before the log is open, has a line
// that names the failed call's file (its last component; either side of a
// rename) and the injected errno.
bool ExplainsFault(const std::string &text, const ShimFault &fault, int error);

// ---- worlds that runs leave ----

// The last component of a relative path.
std::string LastComponent(const std::string &path);

// Whether the tree holds an empty folder at the path.
bool IsEmptyFolder(const Tree &tree, const std::string &path);

// Every update log below the run directory, with its path, for failure
// messages.
std::string UpdateLogs(const std::string &runDir);

// Every journal below the run directory by its place, each after a space;
// empty when there is none.
std::string JournalsIn(const std::string &runDir);

// What a finished run must not leave in the tree: backups, working
// folders (with the journal in them), a parked installation, a line for
// each. An empty working folder is allowed when told so.
std::string Leftovers(const Tree &tree, bool emptyWorkingFolderAllowed);
