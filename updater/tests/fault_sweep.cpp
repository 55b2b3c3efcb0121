/*
 * Runs the updater under a preloaded fault shim and judges the results. RunUnderFaultShim turns a
 * FaultPlan into the shim's environment, runs the program, then reads back the shim's report file
 * as ShimFault lines and its count file as a call count. KilledWhereTold, IsFailedStatus and
 * OutcomeTally check and summarise each run of a sweep. FirstListed and ExplainsFault match failed
 * calls against the excused patterns of StatusFileExceptions and against the log text. The tree
 * helpers read a TreeSnapshot to find logs, journals and leftovers a run left on disk.
 */
#include "fault_sweep.h"

#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>

#include "test_support.h"

ShimRun RunUnderFaultShim(const char *program, const char *shim,
                          const std::vector<std::string> &args, const FaultPlan &plan,
                          const std::string &workDir,
                          const std::vector<std::string> &moreEnvironment) {
  // Both files are removed first so that one left by an earlier run in the same workDir is never
  // read; a missing count file then means this run wrote none.
  const std::string report = workDir + "/report.txt", counted = workDir + "/count.txt";
  unlink(report.c_str());
  unlink(counted.c_str());
  Launch launch;
  launch.workingDir = workDir;
  // An entry "NAME=value" sets a variable and a bare "NAME" unsets it, so an unset plan flag
  // clears any inherited FAULT_KILL, FAULT_STICKY or FAULT_ERRNO rather than passing a zero;
  // FAULT_SIGNAL and DISPLAY are always cleared.
  launch.environment = {
      std::string("LD_PRELOAD=") + shim,
      "FAULT_DIRS=" + plan.dirs,
      "FAULT_CALLS=" + plan.calls,
      "FAULT_AT=" + std::to_string(plan.at),
      plan.kill ? "FAULT_KILL=1" : "FAULT_KILL",
      plan.sticky ? "FAULT_STICKY=1" : "FAULT_STICKY",
      plan.error ? "FAULT_ERRNO=" + std::to_string(plan.error) : "FAULT_ERRNO",
      "FAULT_SIGNAL",
      "FAULT_REPORT_FILE=" + report,
      "FAULT_COUNT_FILE=" + counted,
      "DISPLAY",
      // The shim comes before the sanitizer runtime in the search order.
      "ASAN_OPTIONS=" + AsanOptionsWithPreload(),
      "KORU_NO_REPLACE_FALLBACK",
      "UPDATER_KEEP_PREVIOUS",
      // Two workers make the new files, so that the points fall in their
      // calls too.
      "UPDATER_WORKERS=2",
  };
  // The caller's entries go last, after every default above.
  launch.environment.insert(launch.environment.end(), moreEnvironment.begin(),
                            moreEnvironment.end());
  Outcome outcome = RunProgram(program, args, launch);
  ShimRun run;
  run.exitStatus = outcome.status;
  run.signal = outcome.signal;
  run.err = outcome.err;
  run.report = ReadFile(report);
  // -1 when the shim left no count file.
  run.count = Exists(counted) ? atol(ReadFile(counted).c_str()) : -1;
  std::istringstream lines(run.report);
  // Each report line is call, path, phase and effect, separated by tabs; for example
  // "rename\tapp/a.tmp -> app/a\tapply\tchanges" gives changes true. Missing fields stay empty.
  for (std::string line; std::getline(lines, line);) {
    ShimFault fault;
    std::istringstream fields(line);
    std::getline(fields, fault.call, '\t');
    std::getline(fields, fault.path, '\t');
    std::getline(fields, fault.phase, '\t');
    std::string effect;
    std::getline(fields, effect);
    fault.changes = effect == "changes";
    run.faults.push_back(fault);
  }
  return run;
}

std::string KilledWhereTold(const ShimRun &run, long killAt) {
  // Killed by SIGKILL with the shim having reported a call: the kill came at the planned point.
  if (run.signal == SIGKILL && !run.report.empty()) return "";
  // Exited normally having counted fewer calls than killAt, e.g. count 3 with killAt 5: the point
  // was never reached. Anything else, including a count equal to or past killAt, yields a message
  // with the exit, signal, count, report and standard error.
  if (run.signal == 0 && run.exitStatus >= 0 && run.count >= 0 && run.count < killAt) return "";
  return "not killed before call " + std::to_string(killAt) + ": exit " +
         std::to_string(run.exitStatus) + ", signal " + std::to_string(run.signal) + ", " +
         std::to_string(run.count) + " calls\n" + run.report + run.err;
}

bool TakesPoint(long n, int parts, int part, long stride) {
  // n is 1-based, so n - 1 is used for both tests. Example: parts 3, part 1, stride 1 takes n = 2,
  // 5, 8; with stride 2 as well it takes only n with n - 1 divisible by both, n = 5, 11.
  return (n - 1) % parts == part && (n - 1) % stride == 0;
}

bool IsFailedStatus(const std::string &status) {
  int code = 0;
  // sscanf alone would also accept text after the number or a padded "failed: 07", so the status
  // is rebuilt from the parsed code and compared whole.
  return sscanf(status.c_str(), "failed: %d\n", &code) == 1 &&
         status == "failed: " + std::to_string(code) + "\n";
}

void OutcomeTally::Add(const std::string &outcome, long n) {
  Seen &seen = outcomes[outcome];
  // The first sighting records n as first; times counts every Add, and last moves each time.
  if (seen.times++ == 0) seen.first = n;
  seen.last = n;
}

void OutcomeTally::Print(const std::string &name, const std::string &what, long count,
                         std::chrono::steady_clock::time_point start) const {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << name << ": " << points << " " << what << " of " << count;
  // "; " before the first outcome, ", " between the rest.
  const char *separator = "; ";
  for (const auto &[outcome, seen] : outcomes) {
    std::cout << separator << outcome << " " << seen.times << " (N=" << seen.first;
    // A single point, or repeats at one point, prints only N=first.
    if (seen.last != seen.first) std::cout << " to " << seen.last;
    std::cout << ")";
    separator = ", ";
  }
  std::cout << "; " << (int)seconds << " s\n";
  // The number of points is recorded as a test property alongside the printed line.
  testing::Test::RecordProperty("points", (int)points);
}

// ---- failures excused ----

bool Matches(const FaultException &exception, const ShimFault &fault) {
  // All three patterns must match. With flags 0 a '*' also matches '/', so "*" as a phase or call
  // matches anything.
  return fnmatch(exception.call, fault.call.c_str(), 0) == 0 &&
         fnmatch(exception.path, fault.path.c_str(), 0) == 0 &&
         fnmatch(exception.phase, fault.phase.c_str(), 0) == 0;
}

const FaultException *FirstListed(const std::vector<ShimFault> &faults,
                                  const std::vector<FaultException> &exceptions) {
  // Faults are scanned in report order, so the earliest fault with any match wins; for that fault
  // the first matching exception in list order is returned. The pointer is into exceptions and
  // lives only as long as that vector.
  for (const ShimFault &fault : faults) {
    for (const FaultException &exception : exceptions)
      if (Matches(exception, fault)) return &exception;
  }
  return nullptr;
}

namespace {

constexpr char kLockReason[] =
    "a directory's lock cannot be taken: the run stops before it writes anything";

// The status is written under its working name and renamed into place: a
// failure of either is a status that cannot be written.
const FaultException kStatusFileExceptions[] = {
    {"open*", "update", "start", kLockReason, true},
    {"*fstat*", "update", "start", kLockReason, true},
    {"flock", "update", "start", kLockReason, true},
    {"open*", "app/updates/0", "start", kLockReason, true},
    {"*fstat*", "app/updates/0", "start", kLockReason, true},
    {"flock", "app/updates/0", "start", kLockReason, true},
    {"open*", "app", "start", kLockReason, true},
    {"*fstat*", "app", "start", kLockReason, true},
    {"flock", "app", "start", kLockReason, true},
    {"open*", "app/updated", "start", kLockReason, true},
    {"*fstat*", "app/updated", "start", kLockReason, true},
    {"flock", "app/updated", "start", kLockReason, true},
    // A kept tree at "<inst>.bak" is locked too.
    {"open*", "bak", "start", kLockReason, true},
    {"*fstat*", "bak", "start", kLockReason, true},
    {"flock", "bak", "start", kLockReason, true},
    {"*lstat*", "bak", "start",
     "whether a parked installation is there cannot be told, so it cannot be locked: the run "
     "stops before it writes anything",
     true},
    {"*", "update/update.status*", "*", "the status file itself cannot be written", true},
    {"mkdir", "update", "*", "the status file's directory cannot be made sure of", true},
    {"*", "app/updates/0/update.status*", "*", "the status file itself cannot be written", true},
    {"mkdir", "app/updates/0", "*", "the status file's directory cannot be made sure of", true},
    {"mkdir", "app/updates", "*", "the status file's directory cannot be made sure of", true},
    {"mkdir", "app", "*", "the status file's directory cannot be made sure of", true},
    // The folder that holds the installation.
    {"mkdir", "run", "*", "the status file's directory cannot be made sure of", true},
    {"*", "update", "start",
     "the status file's directory cannot be synced: \"applying\" is not on the disk for sure, "
     "and the run stops before any work",
     true},
    {"*", "app/updates/0", "start",
     "the status file's directory cannot be synced: \"applying\" is not on the disk for sure, "
     "and the run stops before any work",
     true},
    {"chdir", "app", "start",
     "the apply-to directory cannot be entered: the run stops before any work, its status "
     "still \"applying\"",
     true},
    {"chdir", "app/updated", "*",
     "the apply-to directory cannot be entered: the run stops before any work, its status "
     "still \"applying\"",
     true},
    {"mkdir", "app/updated", "*",
     "the apply-to directory cannot be made: the run stops before any work, its status still "
     "\"applying\"",
     true},
};

}  // namespace

// A fresh copy of the table on each call, which a caller can extend without touching the table.
std::vector<FaultException> StatusFileExceptions() {
  return std::vector<FaultException>(std::begin(kStatusFileExceptions),
                                     std::end(kStatusFileExceptions));
}

bool ExplainsFault(const std::string &text, const ShimFault &fault, int error) {
  std::vector<std::string> names;
  std::string path = fault.path;
  // A rename is reported as "from -> to"; both sides become candidate names, the destination
  // first.
  size_t arrow = path.find(" -> ");
  if (arrow != std::string::npos) {
    names.push_back(path.substr(arrow + 4));
    path.resize(arrow);
  }
  names.push_back(path);
  // Only the last component is searched for; with no slash rfind gives npos, and npos + 1 wraps to
  // 0, keeping the whole name.
  for (std::string &name : names) name = name.substr(name.rfind('/') + 1);
  // The folder the run works in is "." to it.
  if (names.back() == ".") names = {": ., ", "failed to resolve the path: "};
  // A walk through the installation's folders (its paths have a "."
  // component) names the path it resolves.
  if (fault.path.find("/./") != std::string::npos) names = {"failed to resolve the path: "};
  // A line counts only if it holds both "err: <error>" and one candidate name, matched as
  // substrings. Example: "app/x.tmp -> app/x" with error 5 gives names "x" and "x.tmp", and the
  // line "... app/x.tmp, err: 5" explains it.
  const std::string errText = "err: " + std::to_string(error);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(errText) == std::string::npos) continue;
    for (const std::string &name : names)
      if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// ---- worlds that runs leave ----

std::string LastComponent(const std::string &path) {
  size_t slash = path.rfind('/');
  // Without a slash the whole path is returned.
  return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

bool IsEmptyFolder(const Tree &tree, const std::string &path) {
  auto found = tree.find(path);
  // Only an entry whose description begins with "dir " is a folder here.
  if (found == tree.end() || found->second.rfind("dir ", 0) != 0) return false;
  auto next = tree.upper_bound(path);
  // Only the next key after path in the map's order is looked at: the folder counts as empty when
  // that key does not begin with path + "/".
  return next == tree.end() || next->first.rfind(path + "/", 0) != 0;
}

std::string UpdateLogs(const std::string &runDir) {
  std::string text;
  // Each matching log is added under a "---- <path>" header line.
  for (const auto &[path, what] : TreeSnapshot(runDir)) {
    const std::string name = LastComponent(path);
    if (name != "update.log" && name != "last-update.log") continue;
    text += "---- " + path + "\n" + ReadFile(runDir + "/" + path);
  }
  return text;
}

std::string JournalsIn(const std::string &runDir) {
  std::string journals;
  // Any entry, file or folder, whose last component contains "journal".
  for (const auto &entry : TreeSnapshot(runDir))
    if (LastComponent(entry.first).find("journal") != std::string::npos)
      journals += " " + entry.first;
  return journals;
}

std::string Leftovers(const Tree &tree, bool emptyWorkingFolderAllowed) {
  std::string found;
  for (const auto &entry : tree) {
    const std::string name = LastComponent(entry.first);
    // An empty "updating" folder is excused only when the caller allows it; a non-empty one is
    // still reported, along with any matching entries inside it.
    if (name == "updating" && emptyWorkingFolderAllowed && IsEmptyFolder(tree, entry.first))
      continue;
    // A leftover is an exact "updating" or "app.bak", or a name containing ".koru-backup" or
    // "journal".
    if (name == "updating" || name == "app.bak" || name.find(".koru-backup") != std::string::npos ||
        name.find("journal") != std::string::npos)
      found += "  left behind: " + entry.first + "\n";
  }
  return found;
}
