// Times dirscribe listing a directory of 100,000 entries with all
// attributes (-tpog) against "ls -lnU" of the same directory in the same
// run, with the peak memory of each; the peaks are also shown for a tenth
// of the entries, since a streamed listing must not grow with them.
//
// listing_bench [entries] [work-directory]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"

namespace {

// Files of many sizes and two modes with one directory in fifty, as a
// folder of user data looks. The sizes are holes, so that making and
// removing the files costs no data blocks.
bool MakeDirectory(const std::string &dir, size_t entries) {
  if (mkdir(dir.c_str(), 0755) != 0) return false;
  for (size_t i = 0; i < entries; ++i) {
    std::string path = dir + "/entry-" + std::to_string(i) + (i % 7 ? ".jpg" : ".txt");
    if (i % 50 == 0) {
      if (mkdir(path.c_str(), 0755) != 0) return false;
      continue;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, i % 3 ? 0644 : 0600);
    if (fd < 0) return false;
    bool sized = ftruncate(fd, static_cast<off_t>(i * 7919 % 5000000)) == 0;
    close(fd);
    if (!sized) return false;
  }
  return true;
}

// Best time and highest peak of both programs over a few rounds. Their
// standard error (dirscribe's banner) is silenced meanwhile.
bool MeasureBoth(const std::string &dir, Measure *reference, Measure *listing) {
  *reference = {1e9, 0, 0, 0};
  *listing = {1e9, 0, 0, 0};
  fflush(stderr);
  int savedStderr = dup(2);
  int quiet = open("/dev/null", O_WRONLY);
  bool ran = savedStderr >= 0 && quiet >= 0 && dup2(quiet, 2) >= 0;
  for (int round = 0; round < 4 && ran; ++round) {
    Measure r = RunMeasured({"ls", "-lnU", dir}, "/dev/null");
    Measure d = RunMeasured({DIRSCRIBE_PROGRAM, "-tpog", dir}, "/dev/null");
    ran = r.status == 0 && d.status == 0;
    // The first round only warms the caches.
    if (!ran || round == 0) continue;
    if (r.seconds < reference->seconds) reference->seconds = r.seconds;
    if (d.seconds < listing->seconds) listing->seconds = d.seconds;
    if (r.peakKilobytes > reference->peakKilobytes) reference->peakKilobytes = r.peakKilobytes;
    if (d.peakKilobytes > listing->peakKilobytes) listing->peakKilobytes = d.peakKilobytes;
  }
  if (savedStderr >= 0) {
    dup2(savedStderr, 2);
    close(savedStderr);
  }
  if (quiet >= 0) close(quiet);
  if (!ran) fprintf(stderr, "ls -lnU or dirscribe failed on %s\n", dir.c_str());
  return ran;
}

}  // namespace

int main(int argc, char **argv) {
  size_t entries = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 100000;
  std::string work = argc > 2 ? argv[2] : "/tmp/listing-bench";
  std::string large = work + "/large", small = work + "/small";
  if (system(("rm -rf '" + work + "'").c_str()) != 0 || mkdir(work.c_str(), 0755) != 0 ||
      !MakeDirectory(large, entries) || !MakeDirectory(small, entries / 10)) {
    fprintf(stderr, "cannot make the directories in %s\n", work.c_str());
    return 1;
  }
  sync();

  Measure lsSmall, listSmall, lsLarge, listLarge;
  if (!MeasureBoth(small, &lsSmall, &listSmall) || !MeasureBoth(large, &lsLarge, &listLarge))
    return 1;
  printf("directory of %zu entries (and of %zu for the peaks)\n", entries, entries / 10);
  printf("ls -lnU         : %8.3f s  peak %7ld KiB  (%zu entries: %ld KiB)\n", lsLarge.seconds,
         lsLarge.peakKilobytes, entries / 10, lsSmall.peakKilobytes);
  printf("dirscribe -tpog : %8.3f s  peak %7ld KiB  (%zu entries: %ld KiB)\n", listLarge.seconds,
         listLarge.peakKilobytes, entries / 10, listSmall.peakKilobytes);
  printf("ratio dirscribe / ls: %.3f\n", listLarge.seconds / lsLarge.seconds);
  (void)system(("rm -rf '" + work + "'").c_str());
  return 0;
}
