// Times the updater removing a tree of 50,000 files with one "rmrfdir"
// line against "rm -rf" of an identical tree, and against "rm -rf"
// followed by "sync -f" of the folder that held it, in the same run. The
// file system is synced before each measured run.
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

  Measure reference{1e9, 0, 0, 0}, synced{1e9, 0, 0, 0}, updater{1e9, 0, 0, 0};
  for (int round = 0; round < 2; ++round) {
    if (!MakeTree(work + "/copy", files) || !MakeTree(work + "/copy-synced", files) ||
        !MakeTree(work + "/app/tree", files)) {
      fprintf(stderr, "cannot make the trees\n");
      return 1;
    }
    sync();
    Measure r = RunMeasured({"rm", "-rf", work + "/copy"});
    sync();
    Measure s = RunMeasuredInTurn({{"rm", "-rf", work + "/copy-synced"}, {"sync", "-f", work}});
    sync();
    Measure u = RunMeasured({UPDATER_PROGRAM, work + "/update", work + "/app"});
    struct stat st;
    if (r.status != 0 || s.status != 0 || u.status != 0 ||
        stat((work + "/app/tree").c_str(), &st) == 0) {
      fprintf(stderr, "a run failed: rm %d, rm and sync %d, updater %d\n", r.status, s.status,
              u.status);
      return 1;
    }
    KeepFaster(&reference, r);
    KeepFaster(&synced, s);
    KeepFaster(&updater, u);
  }
  printf("tree of %zu files\n", files);
  printf("rm -rf          : %8.3f s  peak %7ld KiB\n", reference.seconds, reference.peakKilobytes);
  printf("rm -rf, sync -f : %8.3f s  peak %7ld KiB\n", synced.seconds, synced.peakKilobytes);
  printf("updater         : %8.3f s  peak %7ld KiB\n", updater.seconds, updater.peakKilobytes);
  printf("ratio updater / rm -rf: %.3f\n", updater.seconds / reference.seconds);
  printf("ratio updater / rm -rf, sync -f: %.3f\n", updater.seconds / synced.seconds);
  (void)system(cleanup.c_str());
  return 0;
}
