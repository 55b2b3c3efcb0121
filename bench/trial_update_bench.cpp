// Measures updates on trial: an in-place update run with
// UPDATER_KEEP_PREVIOUS=1, which keeps the previous version in
// "updating/previous" of the installation, and the revert and confirm
// requests that follow it. On a generated installation of a few hundred
// files of mixed sizes and a partial update to it made by mkupdate (files
// replaced with new content, edited ones patched, some added again for a
// mode change, files and a folder removed, files and a folder added), it
// prints:
// - the space the kept previous version takes (its files and index, sizes
//   and blocks on the disk) against the old files that the update
//   replaced, patched or removed, and against the installation;
// - the peak extra space of a trial update and of a plain one: the
//   smallest tmpfs, in a mount namespace of this process's own (root
//   only), on which the run succeeds (and, on trial, keeps its store), less
//   what the installation takes of it;
// - the times of the plain and the trial update on fresh copies of the
//   installation (median of a few runs each, the file system synced before
//   each run), of a revert against the update it reverts, and of a
//   confirm, with the largest peak memory of each kind of run.
// Every revert is checked to give back the old installation byte for
// byte, and every confirm to leave what the plain update makes, no store;
// a failed check ends the benchmark without figures.
//
// trial_update_bench [total-megabytes] [rounds] [work-directory]
//
// Each round runs two plain and two trial updates, one of them reverted
// and one confirmed (default: 3 rounds). The work directory (default
// /tmp/trial-update-bench) should be on a disk, where syncs cost what
// they cost on a device.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "bench_support.h"
#include "testsupport/tree_snapshot.h"

namespace {

// The generated installation: four large files in "lib" holding 40 % of
// the bytes, kSmallFiles smaller ones of sizes that differ up to 128 times
// in folders of kFilesPerFolder, and the folder that the update removes.
constexpr size_t kSmallFiles = 360;
constexpr size_t kFilesPerFolder = 24;
constexpr size_t kFolderFiles = 12;  // in the removed and in the added folder
const unsigned kLargePercent[4] = {16, 12, 8, 4};

// What version 2 does to small file i (disjoint by construction).
bool Replaced(size_t i) { return i % 10 == 1; }  // new content
bool Edited(size_t i) { return i % 10 == 4; }    // a few bytes changed, some added
bool Remoded(size_t i) { return i % 20 == 7; }   // same bytes, mode 0755
bool Removed(size_t i) { return i % 20 == 12; }
bool Joined(size_t i) { return i % 20 == 15; }  // a new file beside it

std::string Content(size_t size, uint64_t seed) {
  return seed % 3 == 0 ? Incompressible(size, seed) : Compressible(size, seed);
}

// Version 2 of an edited file: twenty bytes in the middle changed and a
// hundred added at its end.
std::string EditedContent(std::string data, uint64_t seed) {
  if (data.size() >= 64) memcpy(&data[data.size() / 2], "edited in the middle", 20);
  return data + Compressible(100, seed);
}

bool WriteFileWithMode(const std::string &path, const std::string &data, mode_t mode) {
  return WriteBytes(path, data) && chmod(path.c_str(), mode) == 0;
}

// Writes version 1 (the installed one) or 2 of the application at root.
// Version 1 holds about totalBytes.
bool MakeTree(const std::string &root, int version, size_t totalBytes) {
  for (const char *folder : {"", "/lib", "/share", "/plugins"})
    if (mkdir((root + folder).c_str(), 0755) != 0) return false;
  for (size_t i = 0; i < 4; ++i) {
    std::string data = Content(totalBytes / 100 * kLargePercent[i], i);
    // The largest two stay; the third is edited, the fourth made anew.
    if (version == 2 && i == 2) data = EditedContent(data, i);
    if (version == 2 && i == 3) data = Content(data.size(), 1000 + i);
    if (!WriteBytes(root + "/lib/large" + std::to_string(i), data)) return false;
  }

  // The rest in weights 1 to 128 (mixed over the indexes), the removed
  // folder's files among them.
  const size_t pool = kSmallFiles + kFolderFiles;
  auto weight = [](size_t i) { return (size_t)1 << ((i * 5) % 8); };
  size_t weights = 0;
  for (size_t i = 0; i < pool; ++i) weights += weight(i);
  size_t unit = (totalBytes - totalBytes / 100 * 40) / weights;
  auto sizeOf = [&](size_t i) { return weight(i) * unit; };

  std::string folder;
  for (size_t i = 0; i < kSmallFiles; ++i) {
    if (i % kFilesPerFolder == 0) {
      folder = root + "/share/d" + std::to_string(i / kFilesPerFolder);
      if (mkdir(folder.c_str(), 0755) != 0) return false;
    }
    std::string path = folder + "/f" + std::to_string(i);
    std::string data = Content(sizeOf(i), 100 + i);
    mode_t mode = 0644;
    if (version == 2) {
      if (Removed(i)) continue;
      if (Replaced(i)) data = Content(data.size(), 5000 + i);
      if (Edited(i)) data = EditedContent(data, i);
      if (Remoded(i)) mode = 0755;
      if (Joined(i) && !WriteBytes(folder + "/n" + std::to_string(i), Content(sizeOf(i), 7000 + i)))
        return false;
    }
    if (!WriteFileWithMode(path, data, mode)) return false;
  }
  // Version 1's "plugins/old" goes; version 2 brings "plugins/new".
  std::string plugins = root + (version == 1 ? "/plugins/old" : "/plugins/new");
  if (mkdir(plugins.c_str(), 0755) != 0) return false;
  for (size_t j = 0; j < kFolderFiles; ++j) {
    size_t seed = version == 1 ? 100 + kSmallFiles + j : 9000 + j;
    if (!WriteBytes(plugins + "/p" + std::to_string(j), Content(sizeOf(kSmallFiles + j), seed)))
      return false;
  }
  return true;
}

// The work directory's layout.
struct Paths {
  std::string work;
  std::string installUpdate;  // the complete update that makes the installation
  std::string update;         // the partial update measured
  std::string original;       // the installation as version 1
  std::string updated;        // what the first plain update made of it
  std::string app;            // where each run works
  std::string disk;           // the mount point of the space search
};

std::string StatusOf(const std::string &updateDir) {
  FILE *file = fopen((updateDir + "/update.status").c_str(), "r");
  if (!file) return "";
  char line[64] = "";
  if (!fgets(line, sizeof(line), file)) line[0] = '\0';
  fclose(file);
  return line;
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string StoreOf(const std::string &app) { return app + "/updating/previous"; }

// Makes both versions, the installation (version 1 installed by the
// updater from a complete update, so that it has its "precomplete") and
// the partial update from version 1 to version 2, which mkupdate builds
// with two workers. In a child process: see InChild.
bool Generate(const Paths &p, size_t totalBytes) {
  std::string oldTree = p.work + "/v1", newTree = p.work + "/v2";
  fprintf(stderr, "generating version 1 and 2 of %zu MB...\n", totalBytes >> 20);
  if (!MakeTree(oldTree, 1, totalBytes) || !MakeTree(newTree, 2, totalBytes)) {
    fprintf(stderr, "cannot write the trees\n");
    return false;
  }
  if (mkdir(p.installUpdate.c_str(), 0755) != 0 || mkdir(p.update.c_str(), 0755) != 0) return false;
  fprintf(stderr, "building the updates with mkupdate...\n");
  Measure complete =
      RunMeasured({MKUPDATE_PROGRAM, "-c", oldTree, "-o", p.installUpdate + "/update.qar", "-I",
                   "bench", "-V", "1", "-j", "2"});
  Measure partial = RunMeasured({MKUPDATE_PROGRAM, "-p", oldTree, newTree, "-o",
                                 p.update + "/update.qar", "-I", "bench", "-V", "2", "-j", "2"});
  Measure install = RunMeasured({UPDATER_PROGRAM, p.installUpdate, p.original, "0"});
  if (complete.status != 0 || partial.status != 0 || install.status != 0 ||
      StatusOf(p.installUpdate) != "succeeded\n") {
    fprintf(stderr, "cannot make the installation: mkupdate -c %d, -p %d, updater %d\n",
            complete.status, partial.status, install.status);
    return false;
  }
  return RunMeasured({"rm", "-rf", oldTree, newTree}).status == 0;
}

// True when the trees hold the same entries with the same modes, file
// contents and link targets; else names the first difference. Both trees
// are read whole: in a child process, so that this one stays small.
bool SameTrees(const std::string &a, const std::string &b) {
  return InChild([&] {
    std::map<std::string, std::string> left = TreeSnapshot(a), right = TreeSnapshot(b);
    if (left == right) return true;
    auto l = left.begin(), r = right.begin();
    while (l != left.end() && r != right.end() && *l == *r) ++l, ++r;
    std::string first = l == left.end()    ? r->first
                        : r == right.end() ? l->first
                                           : std::min(l->first, r->first);
    fprintf(stderr, "%s and %s differ at %s\n", a.c_str(), b.c_str(), first.c_str());
    return false;
  });
}

bool SameContent(const std::string &a, const std::string &b) {
  FILE *left = fopen(a.c_str(), "rb"), *right = fopen(b.c_str(), "rb");
  bool same = left && right;
  static char x[65536], y[65536];
  while (same) {
    size_t n = fread(x, 1, sizeof(x), left), m = fread(y, 1, sizeof(y), right);
    same = n == m && memcmp(x, y, n) == 0;
    if (n < sizeof(x)) break;
  }
  if (left) fclose(left);
  if (right) fclose(right);
  return same;
}

// The files of the old installation that the update replaced, patched or
// removed: each that the updated one lacks, or holds with other bytes or
// another mode.
TreeSize ChangedOldFiles(const Paths &p) {
  return MeasureTree(p.original, [&](const char *path, const struct stat &old) {
    std::string now = p.updated + (path + p.original.size());
    struct stat st;
    return lstat(now.c_str(), &st) != 0 || st.st_mode != old.st_mode || !SameContent(path, now);
  });
}

// The kept version's index ("index" in the store), and its other files.
struct StoreSize {
  TreeSize files, index;
};

StoreSize MeasureStore(const std::string &app) {
  auto isIndex = [](const char *path) { return strcmp(strrchr(path, '/'), "/index") == 0; };
  StoreSize store;
  store.files = MeasureTree(StoreOf(app),
                            [&](const char *path, const struct stat &) { return !isIndex(path); });
  store.index = MeasureTree(StoreOf(app),
                            [&](const char *path, const struct stat &) { return isIndex(path); });
  return store;
}

// How many actions of each kind the last run's log executed.
struct ActionCounts {
  int added = 0, patched = 0, removedFiles = 0, removedFolders = 0;
};

ActionCounts CountActions(const std::string &updateDir) {
  ActionCounts counts;
  FILE *log = fopen((updateDir + "/update.log").c_str(), "r");
  if (!log) return counts;
  char line[4200];
  while (fgets(line, sizeof(line), log)) {
    counts.added += strncmp(line, "EXECUTE ADD ", 12) == 0;
    counts.patched += strncmp(line, "EXECUTE PATCH ", 14) == 0;
    counts.removedFiles += strncmp(line, "EXECUTE REMOVEFILE ", 19) == 0;
    counts.removedFolders += strncmp(line, "EXECUTE REMOVEDIR ", 18) == 0;
  }
  fclose(log);
  return counts;
}

enum class Run { kPlain, kTrial, kRevert, kConfirm };

// Runs the updater on the measured update and the work copy. The file
// system is synced first, so that the run's syncs write what it wrote. A
// run that does not exit with 0 and the status its kind reports has
// status -1.
Measure RunUpdater(const Paths &p, Run run, const std::string &app) {
  static const char *const kArgument[] = {"0", "0", "0/revert", "0/confirm"};
  static const char *const kStatus[] = {"succeeded\n", "succeeded\n", "reverted\n", "confirmed\n"};
  std::vector<std::string> environment;
  if (run == Run::kTrial) environment.push_back("UPDATER_KEEP_PREVIOUS=1");
  sync();
  Measure m =
      RunMeasured({UPDATER_PROGRAM, p.update, app, kArgument[(int)run]}, "/dev/null", environment);
  std::string status = StatusOf(p.update);
  if (m.status != 0 || status != kStatus[(int)run]) {
    fprintf(stderr, "the %s run failed: exit %d, status \"%s\"\n", kArgument[(int)run], m.status,
            status.c_str());
    m.status = -1;
  }
  return m;
}

// The samples of one kind of run.
struct Samples {
  std::vector<double> seconds;
  long peakKilobytes = 0;
  void Add(const Measure &m) {
    seconds.push_back(m.seconds);
    if (m.peakKilobytes > peakKilobytes) peakKilobytes = m.peakKilobytes;
  }
};

struct Timings {
  Samples plain, trial, revert, confirm;
  ActionCounts actions;  // of the first plain update
};

// One plain update on a fresh copy; the first one's result is kept as the
// updated installation, and the others are checked to make the same.
bool PlainRun(const Paths &p, Timings *t) {
  if (!FreshCopy(p.original, p.app)) return false;
  Measure m = RunUpdater(p, Run::kPlain, p.app);
  if (m.status != 0) return false;
  t->plain.Add(m);
  if (Exists(p.updated)) return SameTrees(p.app, p.updated);
  t->actions = CountActions(p.update);
  return rename(p.app.c_str(), p.updated.c_str()) == 0;
}

// One trial update on a fresh copy, then a revert or a confirm, each
// checked.
bool TrialRun(const Paths &p, bool revert, Timings *t, StoreSize *store) {
  if (!FreshCopy(p.original, p.app)) return false;
  Measure m = RunUpdater(p, Run::kTrial, p.app);
  if (m.status != 0) return false;
  t->trial.Add(m);
  if (!Exists(StoreOf(p.app) + "/index")) {
    fprintf(stderr, "the trial update kept no previous version\n");
    return false;
  }
  if (store->files.files == 0) *store = MeasureStore(p.app);
  Measure after = RunUpdater(p, revert ? Run::kRevert : Run::kConfirm, p.app);
  if (after.status != 0) return false;
  (revert ? t->revert : t->confirm).Add(after);
  // Byte for byte the old installation, or the new one without a store.
  return SameTrees(p.app, revert ? p.original : p.updated);
}

// The rounds: two plain and two trial updates each, in an order that
// alternates between rounds; the first run is a plain one.
bool TimeRuns(const Paths &p, int rounds, Timings *t, StoreSize *store) {
  for (int round = 0; round < rounds; ++round) {
    fprintf(stderr, "round %d of %d\n", round + 1, rounds);
    bool done = round % 2 == 0 ? PlainRun(p, t) && TrialRun(p, true, t, store) && PlainRun(p, t) &&
                                     TrialRun(p, false, t, store)
                               : TrialRun(p, true, t, store) && PlainRun(p, t) &&
                                     TrialRun(p, false, t, store) && PlainRun(p, t);
    if (!done) return false;
  }
  return true;
}

// One probe of the space search: a tmpfs of that many bytes at the mount
// point, a copy of the installation on it, and the run. True when the run
// succeeded (with its store, on trial); *used is what the copy took of it.
bool FitsIn(const Paths &p, uint64_t bytes, bool trial, uint64_t *used) {
  char options[64];
  snprintf(options, sizeof(options), "size=%llu,mode=0755", (unsigned long long)bytes);
  if (mount("tmpfs", p.disk.c_str(), "tmpfs", 0, options) != 0) {
    perror("mount tmpfs");
    return false;
  }
  std::string app = p.disk + "/app";
  bool fits = false;
  struct statvfs fs;
  if (RunMeasured({"cp", "-a", p.original, app}).status == 0 && statvfs(app.c_str(), &fs) == 0) {
    *used = (uint64_t)(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    std::vector<std::string> environment;
    if (trial) environment.push_back("UPDATER_KEEP_PREVIOUS=1");
    Measure m = RunMeasured({UPDATER_PROGRAM, p.update, app, "0"}, "/dev/null", environment);
    fits = m.status == 0 && StatusOf(p.update) == "succeeded\n" &&
           (!trial || Exists(StoreOf(app) + "/index"));
  }
  if (umount2(p.disk.c_str(), 0) != 0) umount2(p.disk.c_str(), MNT_DETACH);
  return fits;
}

// The smallest tmpfs on which the run succeeds, in pages, less what the
// installation takes of it: the run's peak extra space, to a page. A
// bisection, which takes a run that succeeds on a size to succeed on any
// larger one. -1 when it fails on three times the installation.
int64_t PeakExtraSpace(const Paths &p, bool trial, uint64_t installation) {
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  uint64_t used = 0;
  uint64_t fail = 0, fit = (3 * installation + (1 << 20)) / page;
  if (!FitsIn(p, fit * page, trial, &used)) return -1;
  fail = used / page;
  uint64_t ignored;
  if (FitsIn(p, fail * page, trial, &ignored)) return 0;
  while (fit - fail > 1) {
    uint64_t middle = fail + (fit - fail) / 2;
    (FitsIn(p, middle * page, trial, &ignored) ? fit : fail) = middle;
  }
  return (int64_t)(fit * page - used);
}

void PrintSize(const char *what, const TreeSize &size) {
  printf("  %-44s %4zu files %11llu bytes %11llu on disk\n", what, size.files,
         (unsigned long long)size.bytes, (unsigned long long)size.diskBytes);
}

double Ratio(uint64_t a, uint64_t b) { return b ? (double)a / (double)b : 0; }

void PrintTime(const char *what, const Samples &s) {
  double lowest = s.seconds[0], highest = s.seconds[0];
  for (double x : s.seconds) {
    lowest = std::min(lowest, x);
    highest = std::max(highest, x);
  }
  printf("  %-13s %8.3f s  (%zu runs, %.3f to %.3f s)  peak %7ld KiB\n", what, Median(s.seconds),
         s.seconds.size(), lowest, highest, s.peakKilobytes);
}

}  // namespace

int main(int argc, char **argv) {
  size_t megabytes = argc > 1 ? (size_t)atol(argv[1]) : 64;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  std::string work = argc > 3 ? argv[3] : "/tmp/trial-update-bench";
  if (megabytes == 0 || rounds < 1) {
    fprintf(stderr, "usage: trial_update_bench [total-megabytes] [rounds] [work-directory]\n");
    return 2;
  }
  // No window: a revert or a confirm shows none either. Whether a run
  // keeps its store is up to this program.
  unsetenv("DISPLAY");
  unsetenv("UPDATER_KEEP_PREVIOUS");

  Paths p;
  p.work = work;
  p.installUpdate = work + "/install-update";
  p.update = work + "/update";
  p.original = work + "/app.orig";
  p.updated = work + "/app.new";
  p.app = work + "/app";
  p.disk = work + "/disk";
  if (RunMeasured({"rm", "-rf", work}).status != 0 || mkdir(work.c_str(), 0755) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  if (!InChild([&] { return Generate(p, megabytes << 20); })) {
    fprintf(stderr, "cannot generate the data\n");
    return 1;
  }

  Timings t;
  StoreSize store;
  if (!TimeRuns(p, rounds, &t, &store)) {
    fprintf(stderr, "a run or a check failed; no figures\n");
    return 1;
  }
  TreeSize installation = MeasureTree(p.original);
  TreeSize changed = ChangedOldFiles(p);

  // The space search needs a tmpfs of its own size for each probe: in a
  // mount namespace of this process's own, which root can make.
  int64_t plainExtra = -1, trialExtra = -1;
  bool searched = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mkdir(p.disk.c_str(), 0755) == 0;
  if (searched) {
    fprintf(stderr, "searching the smallest tmpfs for each kind of update...\n");
    plainExtra = PeakExtraSpace(p, false, installation.bytes);
    trialExtra = PeakExtraSpace(p, true, installation.bytes);
  }

  bool inMemory = false;
  struct stat archive;
  if (stat((p.update + "/update.qar").c_str(), &archive) != 0) archive.st_size = 0;
  printf("work directory %s on %s\n", work.c_str(), FileSystemName(work, &inMemory).c_str());
  if (inMemory) printf("(a file system in memory: its syncs cost next to nothing)\n");
  printf("installation: %zu files in %zu folders, %llu bytes (%llu on disk)\n", installation.files,
         installation.folders, (unsigned long long)installation.bytes,
         (unsigned long long)installation.diskBytes);
  printf(
      "update (mkupdate -p, %lld bytes): files added %d, patched %d, removed %d; folders "
      "removed %d\n",
      (long long)archive.st_size, t.actions.added, t.actions.patched, t.actions.removedFiles,
      t.actions.removedFolders);

  printf("\nprevious version kept by a trial update (updating/previous):\n");
  PrintSize("kept files", store.files);
  PrintSize("index", store.index);
  TreeSize whole = store.files;
  whole.files += store.index.files;
  whole.bytes += store.index.bytes;
  whole.diskBytes += store.index.diskBytes;
  PrintSize("store in all", whole);
  PrintSize("old files replaced, patched or removed", changed);
  printf("  store / those old files:  %.4f (bytes)  %.4f (on disk)\n",
         Ratio(whole.bytes, changed.bytes), Ratio(whole.diskBytes, changed.diskBytes));
  printf("  store / installation:     %.4f (bytes)  %.4f (on disk)\n",
         Ratio(whole.bytes, installation.bytes), Ratio(whole.diskBytes, installation.diskBytes));

  printf("\npeak extra space: the smallest tmpfs on which the run succeeds, less the\n");
  printf("installation's share of it (file data pages; the archive and log elsewhere):\n");
  if (!searched) {
    printf("  not measured: needs root and a mount namespace of its own\n");
  } else if (plainExtra < 0 || trialExtra < 0) {
    printf("  not found: a run failed on every size tried\n");
  } else {
    printf("  plain update: %10lld bytes\n", (long long)plainExtra);
    printf("  trial update: %10lld bytes (with its store)\n", (long long)trialExtra);
    printf("  trial / plain: %.4f; trial - plain: %lld bytes\n",
           Ratio((uint64_t)trialExtra, (uint64_t)plainExtra),
           (long long)trialExtra - (long long)plainExtra);
  }

  printf("\ntimes (median; fresh copy of the installation, file system synced before each run):\n");
  PrintTime("plain update", t.plain);
  PrintTime("trial update", t.trial);
  PrintTime("revert", t.revert);
  PrintTime("confirm", t.confirm);
  double trial = Median(t.trial.seconds);
  printf("  trial / plain update: %.3f\n", trial / Median(t.plain.seconds));
  printf("  revert / trial update: %.3f\n", Median(t.revert.seconds) / trial);
  printf("  confirm / trial update: %.3f\n", Median(t.confirm.seconds) / trial);
  printf("checks: each of %zu reverts gave back the old installation byte for byte, each of %zu\n",
         t.revert.seconds.size(), t.confirm.seconds.size());
  printf("confirms left the plain update's installation and no store\n");
  (void)RunMeasured({"rm", "-rf", work});
  return 0;
}
