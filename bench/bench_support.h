// Shared by the benchmarks: running a program with its wall time and peak
// memory measured, a wall clock, fast generated data, and the chores around
// the trees that the programs work on.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Measure {
  double seconds;
  long peakKilobytes;
  int status;  // exit status, -1 when the program did not exit normally
  // Bytes the program read through read calls of every kind (its "rchar",
  // counted to this process once it is waited for); 0 where the kernel
  // does not tell.
  uint64_t bytesRead;
};

// Runs a program (found on PATH; stdout to a file when given; the
// "NAME=value" entries added to its environment) and measures its wall
// time and peak resident memory. A forked child's peak includes what it
// inherited before its exec: start programs from a small process.
Measure RunMeasured(const std::vector<std::string> &args, const std::string &stdoutPath = "",
                    const std::vector<std::string> &environment = {});

// Runs the programs one after the other as RunMeasured does, up to the
// first that fails: their times and bytes read added up, the largest of
// their peaks, and the status of the one that failed (0 when none did).
Measure RunMeasuredInTurn(const std::vector<std::vector<std::string>> &commands);

// Keeps in *best the faster of the two runs, with the larger peak memory
// of the two.
void KeepFaster(Measure *best, const Measure &run);

// Seconds on a monotonic clock.
double Now();

// Bytes that do not compress, and text that compresses well; both
// repeatable for the same seed.
std::string Incompressible(size_t size, uint64_t seed = 1);
std::string Compressible(size_t size, uint64_t seed = 1);

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
double Median(std::vector<double> values);

// Runs the work in a forked child and waits for it; true when it returned
// true. Data made there leaves this process small, so that the programs
// started from it afterwards do not count it in their peak memory.
bool InChild(const std::function<bool()> &work);

// What a tree holds: its files and folders (the top one included), the
// files' sizes and the blocks they take on the disk (st_blocks * 512).
struct TreeSize {
  size_t files = 0, folders = 0;
  uint64_t bytes = 0, diskBytes = 0;
};

// Chooses the files that a measure counts, by path and status.
typedef std::function<bool(const char *path, const struct stat &st)> FileFilter;

// The tree's size; with a filter, of the files it chooses.
TreeSize MeasureTree(const std::string &root, const FileFilter &counted = nullptr);

// Replaces the tree at "to" by a copy of the one at "from" ("cp -a");
// false when either step fails.
bool FreshCopy(const std::string &from, const std::string &to);

// The name of the file system that holds the path, for the figures'
// heading; *inMemory is set for one in memory, whose syncs cost next to
// nothing.
std::string FileSystemName(const std::string &path, bool *inMemory);
