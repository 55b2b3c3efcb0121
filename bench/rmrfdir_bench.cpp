// Times the updater removing a tree of 50,000 files with one "rmrfdir"
// line against "rm -rf" of an identical tree, in the same run.
//
// rmrfdir_bench [files] [work-directory]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive_builder.h"
#include "bench_support.h"

namespace {

// Makes a tree of the given number of small files, 500 to a directory,
// in subdirectories two levels deep.
bool MakeTree(const std::string &root, size_t files) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  std::string dir;
  for (size_t i = 0; i < files; ++i) {
    if (i % 500 == 0) {
      std::string group = root + "/g" + std::to_string(i / 5000);
      if (i % 5000 == 0 && mkdir(group.c_str(), 0755) != 0) return false;
      dir = group + "/d" + std::to_string(i / 500);
      if (mkdir(dir.c_str(), 0755) != 0) return false;
    }
    std::string path = dir + "/f" + std::to_string(i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "content\n", 8) != 8) return false;
    close(fd);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  size_t files = argc > 1 ? (size_t)atol(argv[1]) : 50000;
  std::string work = argc > 2 ? argv[2] : "/tmp/rmrfdir-bench";
  std::string cleanup = "rm -rf '" + work + "'";
  if (system(cleanup.c_str()) != 0 || mkdir(work.c_str(), 0755) != 0 ||
      mkdir((work + "/update").c_str(), 0755) != 0 || mkdir((work + "/app").c_str(), 0755) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  std::vector<StoredItem> items = {Item("updatev2.manifest", "rmrfdir \"tree/\"\n")};
  if (!WriteBytes(work + "/update/update.qar", BuildArchive(items))) return 1;

  double referenceBest = 1e9, updaterBest = 1e9;
  for (int round = 0; round < 2; ++round) {
    if (!MakeTree(work + "/copy", files) || !MakeTree(work + "/app/tree", files)) {
      fprintf(stderr, "cannot make the trees\n");
      return 1;
    }
    sync();
    Measure reference = RunMeasured({"rm", "-rf", work + "/copy"});
    Measure updater = RunMeasured({UPDATER_PROGRAM, work + "/update", work + "/app"});
    struct stat st;
    if (reference.status != 0 || updater.status != 0 ||
        stat((work + "/app/tree").c_str(), &st) == 0) {
      fprintf(stderr, "a run failed: rm %d, updater %d\n", reference.status, updater.status);
      return 1;
    }
    referenceBest = std::min(referenceBest, reference.seconds);
    updaterBest = std::min(updaterBest, updater.seconds);
  }
  printf("tree of %zu files\n", files);
  printf("rm -rf  : %8.3f s\n", referenceBest);
  printf("updater : %8.3f s\n", updaterBest);
  printf("ratio updater / rm -rf: %.3f\n", updaterBest / referenceBest);
  (void)system(cleanup.c_str());
  return 0;
}
