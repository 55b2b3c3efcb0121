// Times the updater applying a large update (no display) against
// "bzip2 -dc" of the same compressed items, in the same run, and prints
// the ratio and each side's peak memory.
//
// apply_update_bench [total-megabytes] [work-directory]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "bench_support.h"

namespace {

// Writes update.qar with a manifest of "add" lines into the update
// directory, and the same items' bzip2 streams back to back into
// items.bz2. 0 on success.
int GenerateUpdate(size_t totalMegabytes, const std::string &work, const std::string &updateDir) {
  const size_t MB = 1024 * 1024;
  // A few large items and many small ones; half compressible, half not.
  std::vector<StoredItem> items;
  std::string manifest;
  std::string concatenated;  // every item's bzip2 stream, for the reference
  size_t large = totalMegabytes * MB * 6 / 10, small = totalMegabytes * MB - large;
  size_t sizes[] = {large / 2, large / 3, large - large / 2 - large / 3};
  size_t contentBytes = 0, fileCount = 0;
  auto add = [&](const std::string &name, const std::string &content) {
    StoredItem item = Item(name, content);
    concatenated += item.stored;
    items.push_back(item);
    manifest += "add \"" + name + "\"\n";
    contentBytes += content.size();
    ++fileCount;
  };
  fprintf(stderr, "generating and compressing %zu MB of items...\n", totalMegabytes);
  for (int i = 0; i < 3; ++i)
    add("large/item" + std::to_string(i),
        i % 2 ? Compressible(sizes[i], i) : Incompressible(sizes[i], i));
  const size_t smallSize = 40 * 1024;
  for (size_t i = 0; i * smallSize < small; ++i)
    add("small/d" + std::to_string(i % 20) + "/f" + std::to_string(i),
        i % 2 ? Compressible(smallSize, i) : Incompressible(smallSize, i));
  items.insert(items.begin(), Item("updatev2.manifest", manifest));

  std::string archive = BuildArchive(items);
  if (!WriteBytes(updateDir + "/update.qar", archive) ||
      !WriteBytes(work + "/items.bz2", concatenated)) {
    fprintf(stderr, "cannot write the archive\n");
    return 1;
  }
  fprintf(stderr, "items: %zu MB of content, %zu files\n", contentBytes / MB, fileCount);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  size_t totalMegabytes = argc > 1 ? (size_t)atol(argv[1]) : 200;
  std::string work = argc > 2 ? argv[2] : "/tmp/apply-update-bench";

  std::string cleanup = "rm -rf '" + work + "'";
  if (system(cleanup.c_str()) != 0 || mkdir(work.c_str(), 0755) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  std::string updateDir = work + "/update", appDir = work + "/app";
  mkdir(updateDir.c_str(), 0755);

  // The data is made in a child process, so that the programs measured
  // below are started from a small process: a forked child's peak memory
  // includes what it inherited before its exec.
  fflush(nullptr);
  pid_t generator = fork();
  if (generator == 0) _exit(GenerateUpdate(totalMegabytes, work, updateDir));
  int generated = 0;
  if (waitpid(generator, &generated, 0) != generator || !WIFEXITED(generated) ||
      WEXITSTATUS(generated) != 0) {
    fprintf(stderr, "cannot generate the update\n");
    return 1;
  }

  // Warm the page cache for both inputs, then measure each side twice,
  // alternating, and keep the faster run of each.
  RunMeasured({"cat", updateDir + "/update.qar", work + "/items.bz2"}, "/dev/null");
  Measure reference{1e9, 0, 0}, updater{1e9, 0, 0};
  std::string removeApp = "rm -rf '" + appDir + "'";
  for (int round = 0; round < 2; ++round) {
    Measure r = RunMeasured({"bzip2", "-dc", work + "/items.bz2"}, work + "/reference.out");
    if (system(removeApp.c_str()) != 0) return 1;
    Measure u = RunMeasured({UPDATER_PROGRAM, updateDir, appDir}, "");
    if (r.status != 0 || u.status != 0) {
      fprintf(stderr, "a run failed: bzip2 %d, updater %d\n", r.status, u.status);
      return 1;
    }
    if (r.seconds < reference.seconds) reference = r;
    if (u.seconds < updater.seconds) updater = u;
    if (r.peakKilobytes > reference.peakKilobytes) reference.peakKilobytes = r.peakKilobytes;
    if (u.peakKilobytes > updater.peakKilobytes) updater.peakKilobytes = u.peakKilobytes;
  }

  printf("bzip2 -dc : %8.2f s  peak %7ld KiB\n", reference.seconds, reference.peakKilobytes);
  printf("updater   : %8.2f s  peak %7ld KiB\n", updater.seconds, updater.peakKilobytes);
  printf("ratio updater / bzip2 -dc: %.3f\n", updater.seconds / reference.seconds);
  (void)system(cleanup.c_str());
  return 0;
}
