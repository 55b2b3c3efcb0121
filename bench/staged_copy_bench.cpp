// Times the staged copy of a background update (the updater copying an
// installation of 20,000 files and 500 MB into its "updated" directory,
// with a one-line update, and making the copy durable) against "cp -a" of
// the same tree, and against "cp -a" followed by "sync -f" of the copy,
// in the same run, with the peak memory of each. The file system is
// synced before each measured run.
//
// staged_copy_bench [files] [total-megabytes] [work-directory]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive_builder.h"
#include "bench_support.h"

namespace {

// Ten large files take 60 % of the bytes; the rest is spread over small
// files, 400 to a directory.
bool MakeInstallation(const std::string &root, size_t files, size_t totalBytes) {
  if (mkdir(root.c_str(), 0755) != 0 || mkdir((root + "/big").c_str(), 0755) != 0) return false;
  size_t large = totalBytes * 6 / 10 / 10, small = (totalBytes - large * 10) / (files - 10);
  for (size_t i = 0; i < 10; ++i)
    if (!WriteBytes(root + "/big/f" + std::to_string(i), Incompressible(large, i))) return false;
  std::string chunk = Compressible(small, 99), dir;
  for (size_t i = 0; i + 10 < files; ++i) {
    if (i % 400 == 0) {
      dir = root + "/d" + std::to_string(i / 400);
      if (mkdir(dir.c_str(), 0755) != 0) return false;
    }
    int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                  i % 3 ? 0644 : 0755);
    if (fd < 0 || write(fd, chunk.data(), chunk.size()) != (ssize_t)chunk.size()) return false;
    close(fd);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  size_t files = argc > 1 ? (size_t)atol(argv[1]) : 20000;
  size_t megabytes = argc > 2 ? (size_t)atol(argv[2]) : 500;
  std::string work = argc > 3 ? argv[3] : "/tmp/staged-copy-bench";
  std::string app = work + "/app", updates = app + "/updates/0";
  if (system(("rm -rf '" + work + "'").c_str()) != 0 || mkdir(work.c_str(), 0755) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  // The tree is made in a child process, so that the programs measured
  // below start from a small process: a forked child's peak memory
  // includes what it inherited before its exec.
  fflush(nullptr);
  pid_t maker = fork();
  if (maker == 0) {
    std::vector<StoredItem> items = {Item("updatev2.manifest", "add \"marker\"\n"),
                                     Item("marker", "updated")};
    bool made = MakeInstallation(app, files, megabytes << 20) &&
                mkdir((app + "/updates").c_str(), 0755) == 0 && mkdir(updates.c_str(), 0755) == 0 &&
                WriteBytes(updates + "/update.qar", BuildArchive(items));
    _exit(made ? 0 : 1);
  }
  int made = 0;
  if (waitpid(maker, &made, 0) != maker || !WIFEXITED(made) || WEXITSTATUS(made) != 0) {
    fprintf(stderr, "cannot make the installation in %s\n", work.c_str());
    return 1;
  }
  sync();

  std::string copy = work + "/copy";
  std::string removeCopy = "rm -rf '" + copy + "'";
  Measure reference{1e9, 0, 0, 0}, synced{1e9, 0, 0, 0}, updater{1e9, 0, 0, 0};
  for (int round = 0; round < 2; ++round) {
    if (system(removeCopy.c_str()) != 0) return 1;
    sync();
    Measure r = RunMeasured({"cp", "-a", app, copy});
    if (system(removeCopy.c_str()) != 0) return 1;
    sync();
    Measure s = RunMeasuredInTurn({{"cp", "-a", app, copy}, {"sync", "-f", copy}});
    sync();
    Measure u = RunMeasured({UPDATER_PROGRAM, updates, app + "/updated", "-1"});
    sync();
    if (r.status != 0 || s.status != 0 || u.status != 0) {
      fprintf(stderr, "a run failed: cp %d, cp and sync %d, updater %d\n", r.status, s.status,
              u.status);
      return 1;
    }
    KeepFaster(&reference, r);
    KeepFaster(&synced, s);
    KeepFaster(&updater, u);
  }
  printf("installation of %zu files, %zu MB\n", files, megabytes);
  printf("cp -a           : %8.2f s  peak %7ld KiB\n", reference.seconds, reference.peakKilobytes);
  printf("cp -a, sync -f  : %8.2f s  peak %7ld KiB\n", synced.seconds, synced.peakKilobytes);
  printf("staged update   : %8.2f s  peak %7ld KiB\n", updater.seconds, updater.peakKilobytes);
  printf("ratio staged update / cp -a: %.3f\n", updater.seconds / reference.seconds);
  printf("ratio staged update / cp -a, sync -f: %.3f\n", updater.seconds / synced.seconds);
  (void)system(("rm -rf '" + work + "'").c_str());
  return 0;
}
