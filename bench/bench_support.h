// Shared by the benchmarks: running a program with its wall time and peak
// memory measured, a wall clock, and fast generated data.
#pragma once

#include <cstdint>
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

// Seconds on a monotonic clock.
double Now();

// Bytes that do not compress, and text that compresses well; both
// repeatable for the same seed.
std::string Incompressible(size_t size, uint64_t seed = 1);
std::string Compressible(size_t size, uint64_t seed = 1);
