// Times the updater applying updates (no display), with the syncs that make
// its work survive a power cut, and prints:
// - a large update against "bzip2 -dc" of the same compressed items, in
//   the same run: the ratio, each side's peak memory and the updater's
//   sync calls;
// - the same update signed with the test tree's trusted key and applied by
//   the updater built with that key, beside the updater without keys on
//   the unsigned archive: the signature check alone (the archive in the
//   page cache, the median of a few runs) against the update's time, and
//   the ratio of the two updates;
// - a partial update that adds 2,000 small files (1 to 16 KiB) to an
//   installation of 64 folders, with its syncs and with them made no-ops:
//   both times, their ratio and the sync calls of a run; then the sync
//   calls of the same update with half the files, and with the files in a
//   quarter of the folders, since the syncs follow the folders a run
//   changes, not its files.
// Every updater run has nosync_shim preloaded, which counts its sync calls
// and passes them on, or drops them for the runs without syncs. The file
// system is synced before each measured run, so that a run's syncs write
// only what that run wrote.
//
// apply_update_bench [total-megabytes] [work-directory]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_signing.h"
#include "archive/signing_keys.h"
#include "archive_builder.h"
#include "bench_support.h"

namespace {

// The small-file update: how many files it adds, into how many folders.
struct SmallCase {
  size_t files;
  size_t folders;
};

// The timed one first; the other two differ from it in one count each.
const SmallCase kSmallCases[] = {{2000, 64}, {1000, 64}, {2000, 16}};

// How often the signature check is timed; the median is printed.
const int kCheckRuns = 5;

// How often a run called each sync function, as nosync_shim counts them.
struct SyncCounts {
  unsigned long fsync = 0, fdatasync = 0, syncfs = 0, sync = 0;
};

// Adds a signature by the test tree's trusted key to the archive at the
// path. 0 on success.
int SignWithTestKey(const std::string &path) {
  SecretKey key{};
  const char *why = "";
  bool ok = ReadSecretKey(TEST_KEYS_DIR "/trusted.sec", &key, &why) &&
            SignArchive(path.c_str(), &key, 1, &why);
  WipeSecretKey(&key);
  if (!ok) fprintf(stderr, "cannot sign %s: %s\n", path.c_str(), why);
  return ok ? 0 : 1;
}

// Writes update.qar with a manifest of "add" lines into the update
// directory, the same archive signed with the test tree's trusted key
// into the signed update directory, and the items' bzip2 streams back to
// back into items.bz2. The archive has the layout that signatures need;
// its items are read the same in either layout. 0 on success.
int GenerateUpdate(size_t totalMegabytes, const std::string &work, const std::string &updateDir,
                   const std::string &signedDir) {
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

  std::string archive = BuildArchive(items, true);
  if (!WriteBytes(updateDir + "/update.qar", archive) ||
      !WriteBytes(signedDir + "/update.qar", archive) ||
      !WriteBytes(work + "/items.bz2", concatenated)) {
    fprintf(stderr, "cannot write the archive\n");
    return 1;
  }
  if (SignWithTestKey(signedDir + "/update.qar") != 0) return 1;
  fprintf(stderr, "items: %zu MB of content, %zu files\n", contentBytes / MB, fileCount);
  return 0;
}

// The folder of a small case's file: eight folders to a group, as
// "res/g<group>/d<folder>".
std::string SmallFolder(size_t folder) {
  return "res/g" + std::to_string(folder / 8) + "/d" + std::to_string(folder);
}

std::string SmallCaseDir(const std::string &work, const SmallCase &c) {
  return work + "/small-" + std::to_string(c.files) + "x" + std::to_string(c.folders);
}

// Makes in the case's directory "update/update.qar", a partial update
// that adds every file (1 to 16 KiB, half compressible), and "app.orig",
// the installation it applies to: every folder, and an older version of
// every second file, which the update replaces. 0 on success.
int GenerateSmallCase(const std::string &dir, const SmallCase &c) {
  std::string app = dir + "/app.orig";
  if (mkdir(dir.c_str(), 0755) != 0 || mkdir((dir + "/update").c_str(), 0755) != 0 ||
      mkdir(app.c_str(), 0755) != 0 || mkdir((app + "/res").c_str(), 0755) != 0)
    return 1;
  for (size_t folder = 0; folder < c.folders; ++folder) {
    if (folder % 8 == 0) {
      std::string group = app + "/res/g" + std::to_string(folder / 8);
      if (mkdir(group.c_str(), 0755) != 0) return 1;
    }
    if (mkdir((app + "/" + SmallFolder(folder)).c_str(), 0755) != 0) return 1;
  }

  std::vector<StoredItem> items;
  std::string manifest = "type \"partial\"\n";
  size_t contentBytes = 0;
  for (size_t i = 0; i < c.files; ++i) {
    std::string name = SmallFolder(i % c.folders) + "/f" + std::to_string(i) + ".dat";
    size_t size = 1024 + (i * 7919) % (15 * 1024 + 1);
    std::string content = i % 2 ? Compressible(size, i) : Incompressible(size, i);
    items.push_back(Item(name, content));
    manifest += "add \"" + name + "\"\n";
    contentBytes += size;
    if (i % 2 == 0 && !WriteBytes(app + "/" + name, Compressible(size / 2, i + c.files))) return 1;
  }
  items.insert(items.begin(), Item("updatev2.manifest", manifest));
  if (!WriteBytes(dir + "/update/update.qar", BuildArchive(items))) return 1;
  fprintf(stderr, "small files: %zu files, %zu KiB, in %zu folders\n", c.files, contentBytes / 1024,
          c.folders);
  return 0;
}

// The environment that preloads nosync_shim, with the calls passed on or
// dropped, and their counts written to the file.
std::vector<std::string> ShimEnvironment(bool skipSyncs, const std::string &countFile) {
  return {"LD_PRELOAD=" NOSYNC_SHIM, skipSyncs ? "NOSYNC_SKIP=1" : "NOSYNC_SKIP=0",
          "NOSYNC_COUNT_FILE=" + countFile};
}

// Reads the counts that nosync_shim wrote; false when the file is missing
// or incomplete.
bool ReadSyncCounts(const std::string &path, SyncCounts *counts) {
  FILE *file = fopen(path.c_str(), "r");
  if (!file) return false;
  int read = fscanf(file, "fsync %lu fdatasync %lu syncfs %lu sync %lu", &counts->fsync,
                    &counts->fdatasync, &counts->syncfs, &counts->sync);
  fclose(file);
  return read == 4;
}

void PrintSyncCounts(const char *heading, const SyncCounts &counts) {
  printf("%s: fsync %lu, fdatasync %lu, syncfs %lu, sync %lu\n", heading, counts.fsync,
         counts.fdatasync, counts.syncfs, counts.sync);
}

// Runs the updater program on the update directory and apply-to directory
// with nosync_shim preloaded; the file system is synced first. The counts
// are filled when the run succeeded.
Measure RunUpdater(const char *program, const std::string &updateDir, const std::string &appDir,
                   bool skipSyncs, const std::string &countFile, SyncCounts *counts) {
  unlink(countFile.c_str());
  sync();
  Measure m = RunMeasured({program, updateDir, appDir}, "", ShimEnvironment(skipSyncs, countFile));
  if (m.status == 0 && !ReadSyncCounts(countFile, counts)) {
    fprintf(stderr, "no sync counts in %s\n", countFile.c_str());
    m.status = -1;
  }
  return m;
}

// Applies a small case's update to a fresh copy of its installation.
Measure RunSmallCase(const std::string &dir, bool skipSyncs, SyncCounts *counts) {
  if (!FreshCopy(dir + "/app.orig", dir + "/app")) return {0, 0, -1, 0};
  Measure m =
      RunUpdater(UPDATER_PROGRAM, dir + "/update", dir + "/app", skipSyncs, dir + "/syncs", counts);
  if (m.status != 0) fprintf(stderr, "the updater failed on %s: %d\n", dir.c_str(), m.status);
  return m;
}

// Times the signature check of the signed archive against the test
// tree's trusted key, in this process, with the archive in the page
// cache: the median of kCheckRuns runs, or a negative time when the check
// does not find the archive signed by that key.
double TimeSignatureCheck(const std::string &archive) {
  PublicKey key;
  const char *why = "";
  if (ReadPublicKeys(TEST_KEYS_DIR "/trusted.pub", &key, 1, &why) != 1) {
    fprintf(stderr, "cannot read the trusted key: %s\n", why);
    return -1;
  }
  RunMeasured({"cat", archive}, "/dev/null");
  // Eight signatures of up to 1 KiB each: off the stack.
  SignatureCheck *check = (SignatureCheck *)malloc(sizeof(SignatureCheck));
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  double times[kCheckRuns];
  int timed = 0;
  while (check && fd >= 0 && timed < kCheckRuns) {
    double start = Now();
    SignatureVerdict verdict = CheckArchiveSignatures(fd, &key, 1, check, &why);
    double seconds = Now() - start;
    if (verdict != VERDICT_SIGNED) {
      fprintf(stderr, "the signed archive does not check: result %d %s\n",
              SignatureVerdictResult(verdict), why);
      break;
    }
    times[timed++] = seconds;
  }
  if (fd >= 0) close(fd);
  free(check);
  if (timed < kCheckRuns) return -1;
  std::sort(times, times + kCheckRuns);
  return times[kCheckRuns / 2];
}

// The large update against bzip2 -dc, and its signed copy applied by the
// updater with the test key. 0 on success.
int BenchLargeUpdate(const std::string &work) {
  std::string updateDir = work + "/update", appDir = work + "/app";
  std::string signedDir = work + "/signed-update", signedAppDir = work + "/app-signed";
  // Warm the page cache for the inputs, then measure each side twice,
  // alternating, and keep the faster run of each.
  RunMeasured({"cat", updateDir + "/update.qar", signedDir + "/update.qar", work + "/items.bz2"},
              "/dev/null");
  Measure reference{1e9, 0, 0, 0}, updater{1e9, 0, 0, 0}, keyed{1e9, 0, 0, 0};
  SyncCounts counts, keyedCounts;
  std::string removeApp = "rm -rf '" + appDir + "' '" + signedAppDir + "'";
  for (int round = 0; round < 2; ++round) {
    sync();
    Measure r = RunMeasured({"bzip2", "-dc", work + "/items.bz2"}, work + "/reference.out");
    if (system(removeApp.c_str()) != 0) return 1;
    // The two updaters take turns at going first, so that neither always
    // runs right after the other's writes.
    Measure u, k;
    if (round % 2 == 0)
      u = RunUpdater(UPDATER_PROGRAM, updateDir, appDir, false, work + "/syncs", &counts);
    k = RunUpdater(UPDATER_WITH_TEST_KEYS, signedDir, signedAppDir, false, work + "/syncs",
                   &keyedCounts);
    if (round % 2 != 0)
      u = RunUpdater(UPDATER_PROGRAM, updateDir, appDir, false, work + "/syncs", &counts);
    if (r.status != 0 || u.status != 0 || k.status != 0) {
      fprintf(stderr, "a run failed: bzip2 %d, updater %d, updater with keys %d\n", r.status,
              u.status, k.status);
      return 1;
    }
    if (r.seconds < reference.seconds) reference = r;
    if (u.seconds < updater.seconds) updater = u;
    if (k.seconds < keyed.seconds) keyed = k;
    if (r.peakKilobytes > reference.peakKilobytes) reference.peakKilobytes = r.peakKilobytes;
    if (u.peakKilobytes > updater.peakKilobytes) updater.peakKilobytes = u.peakKilobytes;
    if (k.peakKilobytes > keyed.peakKilobytes) keyed.peakKilobytes = k.peakKilobytes;
  }
  double check = TimeSignatureCheck(signedDir + "/update.qar");
  if (check < 0) return 1;
  TreeSize tree = MeasureTree(appDir);

  printf("large update, %zu files in %zu folders, syncs made:\n", tree.files, tree.folders);
  printf("bzip2 -dc : %8.2f s  peak %7ld KiB\n", reference.seconds, reference.peakKilobytes);
  printf("updater   : %8.2f s  peak %7ld KiB\n", updater.seconds, updater.peakKilobytes);
  printf("ratio updater / bzip2 -dc: %.3f\n", updater.seconds / reference.seconds);
  PrintSyncCounts("syncs per run", counts);
  printf("signed copy, applied by the updater built with the test key:\n");
  printf("updater with keys: %8.2f s  peak %7ld KiB\n", keyed.seconds, keyed.peakKilobytes);
  printf(
      "signature check: %.2f s = %.1f %% of the update without keys (%.1f s); "
      "warm cache, median of %d\n",
      check, 100 * check / updater.seconds, updater.seconds, kCheckRuns);
  printf("update with keys / without: %.3f\n", keyed.seconds / updater.seconds);
  // Everything each run read, in archive sizes: the archive's passes, and
  // the little else an update of added files reads.
  struct stat plain, signedArchive;
  if (stat((updateDir + "/update.qar").c_str(), &plain) == 0 &&
      stat((signedDir + "/update.qar").c_str(), &signedArchive) == 0 && plain.st_size > 0 &&
      signedArchive.st_size > 0)
    printf("bytes read per archive byte: without keys %.2f, with keys %.2f\n",
           (double)updater.bytesRead / (double)plain.st_size,
           (double)keyed.bytesRead / (double)signedArchive.st_size);
  return 0;
}

// The small-file update with and without syncs, then the sync counts of
// the other small cases. 0 on success.
int BenchSmallFiles(const std::string &work) {
  const SmallCase &timed = kSmallCases[0];
  std::string dir = SmallCaseDir(work, timed);
  // Five runs of each, alternating; the fastest of each is kept.
  Measure durable{1e9, 0, 0, 0}, nosync{1e9, 0, 0, 0};
  SyncCounts counts, skipped;
  for (int round = 0; round < 5; ++round) {
    Measure d = RunSmallCase(dir, false, &counts);
    Measure n = RunSmallCase(dir, true, &skipped);
    if (d.status != 0 || n.status != 0) return 1;
    if (d.seconds < durable.seconds) durable = d;
    if (n.seconds < nosync.seconds) nosync = n;
  }
  printf("\nsmall files, partial update adding %zu files into %zu folders:\n", timed.files,
         timed.folders);
  printf("updater, syncs made     : %8.3f s\n", durable.seconds);
  printf("updater, syncs no-ops   : %8.3f s\n", nosync.seconds);
  printf("ratio with / without syncs: %.3f\n", durable.seconds / nosync.seconds);
  PrintSyncCounts("syncs per run", counts);

  for (size_t i = 1; i < sizeof(kSmallCases) / sizeof(kSmallCases[0]); ++i) {
    const SmallCase &c = kSmallCases[i];
    SyncCounts other;
    if (RunSmallCase(SmallCaseDir(work, c), false, &other).status != 0) return 1;
    char heading[96];
    snprintf(heading, sizeof(heading), "syncs per run, %zu files into %zu folders", c.files,
             c.folders);
    PrintSyncCounts(heading, other);
  }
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
  std::string updateDir = work + "/update", signedDir = work + "/signed-update";
  mkdir(updateDir.c_str(), 0755);
  mkdir(signedDir.c_str(), 0755);

  // The data is made in a child process, so that the programs measured
  // below are started from a small process: a forked child's peak memory
  // includes what it inherited before its exec.
  bool generated = InChild([&] {
    if (GenerateUpdate(totalMegabytes, work, updateDir, signedDir) != 0) return false;
    for (const SmallCase &c : kSmallCases)
      if (GenerateSmallCase(SmallCaseDir(work, c), c) != 0) {
        fprintf(stderr, "cannot make the small-file update\n");
        return false;
      }
    return true;
  });
  if (!generated) {
    fprintf(stderr, "cannot generate the update\n");
    return 1;
  }

  bool inMemory = false;
  printf("work directory %s on %s\n", work.c_str(), FileSystemName(work, &inMemory).c_str());
  if (inMemory) printf("(a file system in memory: its syncs cost next to nothing)\n");
  int rv = BenchLargeUpdate(work);
  if (rv == 0) rv = BenchSmallFiles(work);
  (void)system(cleanup.c_str());
  return rv;
}
