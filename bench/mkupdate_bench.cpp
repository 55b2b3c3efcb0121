// Times mkupdate building a complete update of a tree of 2,000 files and
// 100 MB, and a partial update to it from an older version, against
// "tar -cjf" of the same tree in the same run, with the peak memory of
// each and the number of workers mkupdate ran.
//
// mkupdate_bench [-j N] [total-megabytes] [files] [work-directory]
//
// Without -j, mkupdate takes its default: one worker per core. A peak is
// that of the largest single process of a run: tar or its bzip2, mkupdate
// or one of its qbdiff runs (several of which may run at once).
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "archive_builder.h"
#include "bench_support.h"

namespace {

constexpr size_t kLargeFiles = 6;
constexpr size_t kFilesPerFolder = 40;

// Half of the bytes in six large files, the rest in small ones; every
// other file compresses well. The old version (version 1) differs from
// the new one (version 2): a tenth of the small files edited, a twentieth
// new, a folder of them gone, one large file edited in the middle and one
// grown at its end.
bool MakeTree(const std::string &root, int version, size_t files, size_t totalBytes) {
  if (mkdir(root.c_str(), 0755) != 0 || mkdir((root + "/large").c_str(), 0755) != 0) return false;
  size_t large = totalBytes / 2 / kLargeFiles;
  size_t small = (totalBytes - large * kLargeFiles) / (files - kLargeFiles);
  for (size_t i = 0; i < kLargeFiles; ++i) {
    std::string data = i % 2 ? Compressible(large, i) : Incompressible(large, i);
    if (i == 0 && version == 2) memcpy(&data[large / 2], "edited in the middle", 20);
    if (i == 1 && version == 2) data += Compressible(large / 50, 77);
    if (!WriteBytes(root + "/large/f" + std::to_string(i), data)) return false;
  }
  std::string dir;
  for (size_t i = 0; i + kLargeFiles < files; ++i) {
    if (i % kFilesPerFolder == 0) {
      dir = root + "/d" + std::to_string(i / kFilesPerFolder);
      if (mkdir(dir.c_str(), 0755) != 0) return false;
    }
    bool changed = i % 10 == 3, added = i % 20 == 7;
    if (added && version == 1) continue;
    std::string data = i % 2 ? Compressible(small, 1000 + i) : Incompressible(small, 1000 + i);
    if (changed && version == 2) {
      memcpy(&data[small / 2], "edited", 6);
      data += Compressible(100, i);
    }
    if (!WriteBytes(dir + "/f" + std::to_string(i), data)) return false;
  }
  if (version == 1) {
    if (mkdir((root + "/gone").c_str(), 0755) != 0) return false;
    for (size_t i = 0; i < kFilesPerFolder; ++i)
      if (!WriteBytes(root + "/gone/f" + std::to_string(i), Compressible(small, i))) return false;
  }
  return true;
}

off_t SizeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char **argv) {
  int first = 1;
  std::string workers;
  if (argc > 2 && strcmp(argv[1], "-j") == 0) {
    workers = argv[2];
    first = 3;
  }
  size_t megabytes = argc > first ? (size_t)atol(argv[first]) : 100;
  size_t files = argc > first + 1 ? (size_t)atol(argv[first + 1]) : 2000;
  std::string work = argc > first + 2 ? argv[first + 2] : "/tmp/mkupdate-bench";
  if (files <= kLargeFiles || megabytes == 0) {
    fprintf(stderr, "usage: mkupdate_bench [-j N] [total-megabytes] [files] [work-directory]\n");
    return 2;
  }
  std::string oldTree = work + "/old", newTree = work + "/new";
  if (system(("rm -rf '" + work + "'").c_str()) != 0 || mkdir(work.c_str(), 0755) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  // The trees are made in a child process, so that the programs measured
  // below start from a small process: a forked child's peak memory
  // includes what it inherited before its exec.
  fflush(nullptr);
  pid_t maker = fork();
  if (maker == 0) {
    bool made = MakeTree(oldTree, 1, files, megabytes << 20) &&
                MakeTree(newTree, 2, files, megabytes << 20);
    _exit(made ? 0 : 1);
  }
  int made = 0;
  if (waitpid(maker, &made, 0) != maker || !WIFEXITED(made) || WEXITSTATUS(made) != 0) {
    fprintf(stderr, "cannot make the trees in %s\n", work.c_str());
    return 1;
  }
  sync();

  std::vector<std::string> complete = {MKUPDATE_PROGRAM, "-c", newTree, "-o", work + "/c.qar", "-I",
                                       "bench",          "-V", "2"};
  std::vector<std::string> partial = {MKUPDATE_PROGRAM, "-p", oldTree, newTree, "-o",
                                      work + "/p.qar",  "-I", "bench", "-V",    "2"};
  if (!workers.empty()) {
    complete.insert(complete.end(), {"-j", workers});
    partial.insert(partial.end(), {"-j", workers});
  }
  double load[3] = {0, 0, 0};
  int loads = getloadavg(load, 3);
  Measure best[3] = {{1e9, 0, 0, 0}, {1e9, 0, 0, 0}, {1e9, 0, 0, 0}};
  for (int round = 0; round < 2; ++round) {
    Measure runs[3] = {RunMeasured({"tar", "-cjf", work + "/new.tar.bz2", "-C", work, "new"}),
                       RunMeasured(complete), RunMeasured(partial)};
    for (int i = 0; i < 3; ++i) {
      if (runs[i].status != 0) {
        fprintf(stderr, "a run failed: tar %d, mkupdate -c %d, mkupdate -p %d\n", runs[0].status,
                runs[1].status, runs[2].status);
        return 1;
      }
      if (runs[i].seconds < best[i].seconds) best[i].seconds = runs[i].seconds;
      if (runs[i].peakKilobytes > best[i].peakKilobytes)
        best[i].peakKilobytes = runs[i].peakKilobytes;
    }
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  printf("tree of %zu files, %zu MB; the old tree differs in a tenth of them\n", files, megabytes);
  if (loads == 3)
    printf("load average before the runs: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (workers.empty())
    printf("mkupdate workers: %ld (one per core)\n", cores);
  else
    printf("mkupdate workers: %s (-j %s; %ld cores)\n", workers.c_str(), workers.c_str(), cores);
  const char *names[3] = {"tar -cjf   ", "mkupdate -c", "mkupdate -p"};
  const std::string outputs[3] = {work + "/new.tar.bz2", work + "/c.qar", work + "/p.qar"};
  for (int i = 0; i < 3; ++i)
    printf("%s : %8.2f s  peak %7ld KiB  output %10lld bytes\n", names[i], best[i].seconds,
           best[i].peakKilobytes, (long long)SizeOf(outputs[i]));
  printf("ratio mkupdate -c / tar -cjf: %.3f\n", best[1].seconds / best[0].seconds);
  printf("ratio mkupdate -p / tar -cjf: %.3f\n", best[2].seconds / best[0].seconds);
  (void)system(("rm -rf '" + work + "'").c_str());
  return 0;
}
