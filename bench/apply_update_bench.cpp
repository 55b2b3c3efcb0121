// Times the updater applying updates (no display), with the syncs that make
// its work survive a power cut. Every update runs twice over: with
// UPDATER_WORKERS=1 and with the variable unset (the updater's default
// worker count), and each run's time is printed against its case's
// reference and against the run with one worker, with its peak memory and
// its switch: the time from its first change to the installation to its
// last, against the run's time; and the same up to the last removal of a
// backup, which changes no version but comes after. The cases:
// - a large update against "bzip2 -dc" of the same compressed items, in
//   the same run, with the updater's sync calls;
// - the same update signed with the test tree's trusted key and applied by
//   the updater built with that key, beside the updater without keys on
//   the unsigned archive: the signature check alone (the archive in the
//   page cache, the median of a few runs) against the update's time, and
//   the ratio of the two updates;
// - one item of 64 MiB, half of it in pieces that do not compress, against
//   "bzip2 -dc" of that item: a single stream of many bzip2 blocks;
// - a partial update that adds 2,000 small files (1 to 16 KiB) to an
//   installation of 64 folders, with its syncs and with them made no-ops:
//   both times, their ratio and the sync calls of a run; then the sync
//   calls of the same update with half the files, and with the files in a
//   quarter of the folders, since the syncs follow the folders a run
//   changes, not its files.
// Every updater run has nosync_shim preloaded, which counts its sync calls
// and passes them on, or drops them for the runs without syncs, and
// switch_shim, which notes the run's first and last change to the
// installation. The file system is synced before each measured run, so
// that a run's syncs write only what that run wrote.
//
// With APPLY_BENCH_EARLIER=program, the large update is applied by that
// earlier build of the updater too, in the same rounds, and its time is
// printed against bzip2 -dc and against this build's one worker.
//
// apply_update_bench [total-megabytes] [work-directory]
#include <fcntl.h>
#include <limits.h>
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

// The single large item: its size, and the turns in which its content
// goes from data that does not compress to text that does.
const size_t kSingleItemBytes = 64u << 20;
const size_t kSingleItemTurn = 1u << 20;

// The worker counts each update is timed with: one worker, and the
// updater's own choice, with UPDATER_WORKERS unset (main unsets it in
// this process, so that the programs it starts do not inherit it).
struct WorkerSetting {
  const char *label;
  const char *environment;  // the entry added to the updater's, or null
};

const WorkerSetting kWorkerSettings[] = {{"1 worker", "UPDATER_WORKERS=1"},
                                         {"default workers", nullptr}};
constexpr int kSettings = sizeof(kWorkerSettings) / sizeof(kWorkerSettings[0]);

// The setting that goes i-th in the round: the settings take turns at
// going first, so that none always runs right after the same other.
int SettingInTurn(int round, int i) { return round % 2 ? kSettings - 1 - i : i; }

// How often a run called each sync function, as nosync_shim counts them.
struct SyncCounts {
  unsigned long fsync = 0, fdatasync = 0, syncfs = 0, sync = 0;
};

// When a run first and last changed the installation, as switch_shim
// notes them: CLOCK_MONOTONIC seconds, the clock of Now().
struct SwitchSpan {
  bool changed = false;
  // cleanup: the last change of any kind, the backups' removal included.
  double first = 0, last = 0, cleanup = 0;
};

// One updater run: its measure, its sync calls and its switch.
struct UpdaterRun {
  Measure measure{1e9, 0, -1, 0};
  SyncCounts syncs;
  SwitchSpan span;
};

// Keeps the faster of the two runs in *best, with the larger peak memory
// of the two.
void KeepFasterRun(UpdaterRun *best, const UpdaterRun &run) {
  if (run.measure.seconds < best->measure.seconds) {
    best->syncs = run.syncs;
    best->span = run.span;
  }
  KeepFaster(&best->measure, run.measure);
}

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

std::string SingleItemDir(const std::string &work) { return work + "/single"; }

// Makes in the single item's directory "update/update.qar", an update
// that adds the one item, and "item.bz2", its bzip2 stream. The content
// takes turns of kSingleItemTurn bytes between data that does not
// compress and text that does, as the large update's items do between
// them, so that the stream holds many full bzip2 blocks of either kind.
// 0 on success.
int GenerateSingleItem(const std::string &work) {
  std::string dir = SingleItemDir(work);
  if (mkdir(dir.c_str(), 0755) != 0 || mkdir((dir + "/update").c_str(), 0755) != 0) return 1;
  fprintf(stderr, "generating and compressing one item of %zu MiB...\n", kSingleItemBytes >> 20);
  std::string content;
  content.reserve(kSingleItemBytes);
  for (size_t turn = 0; content.size() < kSingleItemBytes; ++turn)
    content +=
        turn % 2 ? Compressible(kSingleItemTurn, turn) : Incompressible(kSingleItemTurn, turn);
  std::vector<StoredItem> items = {Item("updatev2.manifest", "add \"big/item\"\n"),
                                   Item("big/item", content)};
  if (!WriteBytes(dir + "/update/update.qar", BuildArchive(items, true)) ||
      !WriteBytes(dir + "/item.bz2", items[1].stored))
    return 1;
  fprintf(stderr, "single item: %zu MiB of content, %zu KiB stored\n", content.size() >> 20,
          items[1].stored.size() >> 10);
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
// dropped and their counts written to notes/syncs, and switch_shim,
// watching the installation and writing its times to notes/switch; then
// the worker setting's entry.
std::vector<std::string> ShimEnvironment(bool skipSyncs, const std::string &updateDir,
                                         const std::string &appDir, const std::string &notes,
                                         const WorkerSetting &workers) {
  std::vector<std::string> environment = {
      "LD_PRELOAD=" NOSYNC_SHIM " " SWITCH_SHIM, skipSyncs ? "NOSYNC_SKIP=1" : "NOSYNC_SKIP=0",
      "NOSYNC_COUNT_FILE=" + notes + "/syncs",   "SWITCH_TREE=" + appDir,
      "SWITCH_UPDATE_DIR=" + updateDir,          "SWITCH_TIMES_FILE=" + notes + "/switch"};
  if (workers.environment) environment.push_back(workers.environment);
  return environment;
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

// Reads the times that switch_shim wrote; false when the file is missing
// or holds neither times nor "none".
bool ReadSwitchSpan(const std::string &path, SwitchSpan *span) {
  FILE *file = fopen(path.c_str(), "r");
  if (!file) return false;
  long long first = 0, last = 0, cleanup = 0;
  char none[8] = "";
  bool read = fscanf(file, "first %lld last %lld cleanup %lld", &first, &last, &cleanup) == 3;
  if (!read) {
    rewind(file);
    read = fscanf(file, "%4s", none) == 1 && strcmp(none, "none") == 0;
  }
  fclose(file);
  span->changed = first != 0;
  span->first = (double)first / 1e9;
  span->last = (double)last / 1e9;
  span->cleanup = (double)cleanup / 1e9;
  return read;
}

void PrintSyncCounts(const char *heading, const SyncCounts &counts) {
  printf("%s: fsync %lu, fdatasync %lu, syncfs %lu, sync %lu\n", heading, counts.fsync,
         counts.fdatasync, counts.syncfs, counts.sync);
}

// Prints a run's time and peak memory, its time against the reference's
// (none when referenceName is null) and against the run with one worker;
// then its switch against its time, and its sync calls.
void PrintRun(const std::string &label, const UpdaterRun &run, const char *referenceName,
              double referenceSeconds, double oneWorkerSeconds) {
  double seconds = run.measure.seconds;
  printf("%-44s: %8.3f s  peak %7ld KiB", label.c_str(), seconds, run.measure.peakKilobytes);
  if (referenceName) printf("  / %s %.3f", referenceName, seconds / referenceSeconds);
  printf("  / 1 worker %.3f\n", seconds / oneWorkerSeconds);
  if (run.span.changed) {
    double span = run.span.last - run.span.first;
    double cleanup = run.span.cleanup - run.span.first;
    printf("  switch %.3f s = %.1f %% of the run (%.1f %% with the backups' removal); ", span,
           100 * span / seconds, 100 * cleanup / seconds);
  } else {
    printf("  switch: the installation did not change; ");
  }
  PrintSyncCounts("syncs", run.syncs);
}

// Runs the updater program on the update directory and apply-to directory
// with both shims preloaded and the worker setting's environment; the
// file system is synced first. The counts and the switch are filled when
// the run succeeded; notes is the directory for the shims' files.
UpdaterRun RunUpdater(const char *program, const std::string &updateDir, const std::string &appDir,
                      const WorkerSetting &workers, bool skipSyncs, const std::string &notes) {
  UpdaterRun run;
  unlink((notes + "/syncs").c_str());
  unlink((notes + "/switch").c_str());
  sync();
  run.measure = RunMeasured({program, updateDir, appDir}, "",
                            ShimEnvironment(skipSyncs, updateDir, appDir, notes, workers));
  if (run.measure.status != 0) return run;
  if (!ReadSyncCounts(notes + "/syncs", &run.syncs)) {
    fprintf(stderr, "no sync counts in %s/syncs\n", notes.c_str());
    run.measure.status = -1;
  } else if (!ReadSwitchSpan(notes + "/switch", &run.span)) {
    fprintf(stderr, "no switch times in %s/switch\n", notes.c_str());
    run.measure.status = -1;
  }
  return run;
}

// Applies a full update where no installation stands: the apply-to
// directory is removed first, and the updater makes it.
UpdaterRun RunOnNoTree(const char *program, const std::string &updateDir, const std::string &appDir,
                       const WorkerSetting &workers, const std::string &notes) {
  if (RunMeasured({"rm", "-rf", appDir}).status != 0) return UpdaterRun();
  UpdaterRun run = RunUpdater(program, updateDir, appDir, workers, false, notes);
  if (run.measure.status != 0)
    fprintf(stderr, "the updater failed on %s, %s: %d\n", updateDir.c_str(), workers.label,
            run.measure.status);
  return run;
}

// Applies a small case's update to a fresh copy of its installation.
UpdaterRun RunSmallCase(const std::string &dir, const WorkerSetting &workers, bool skipSyncs) {
  if (!FreshCopy(dir + "/app.orig", dir + "/app")) return UpdaterRun();
  UpdaterRun run =
      RunUpdater(UPDATER_PROGRAM, dir + "/update", dir + "/app", workers, skipSyncs, dir);
  if (run.measure.status != 0)
    fprintf(stderr, "the updater failed on %s, %s: %d\n", dir.c_str(), workers.label,
            run.measure.status);
  return run;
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

// Times "bzip2 -dc" of the stream into the file; *best keeps the faster
// run and the larger peak. False when bzip2 failed.
bool TimeReference(const std::string &stream, const std::string &output, Measure *best) {
  sync();
  Measure r = RunMeasured({"bzip2", "-dc", stream}, output);
  if (r.status != 0) {
    fprintf(stderr, "bzip2 -dc %s failed: %d\n", stream.c_str(), r.status);
    return false;
  }
  KeepFaster(best, r);
  return true;
}

void PrintReference(const char *label, const Measure &reference) {
  printf("%-44s: %8.3f s  peak %7ld KiB\n", label, reference.seconds, reference.peakKilobytes);
}

// The large update against bzip2 -dc, and its signed copy applied by the
// updater with the test key, each with every worker setting. 0 on success.
int BenchLargeUpdate(const std::string &work) {
  std::string updateDir = work + "/update", appDir = work + "/app";
  std::string signedDir = work + "/signed-update", signedAppDir = work + "/app-signed";
  // Warm the page cache for the inputs, then measure each side twice,
  // alternating, and keep the faster run of each.
  RunMeasured({"cat", updateDir + "/update.qar", signedDir + "/update.qar", work + "/items.bz2"},
              "/dev/null");
  Measure reference{1e9, 0, 0, 0};
  UpdaterRun updater[kSettings], keyed[kSettings], earlier;
  // An earlier build to compare with, when named: it runs in each round
  // too, with its own choice of workers.
  const char *earlierProgram = getenv("APPLY_BENCH_EARLIER");
  const WorkerSetting earlierSetting = {"earlier build", nullptr};
  for (int round = 0; round < 2; ++round) {
    if (!TimeReference(work + "/items.bz2", work + "/reference.out", &reference)) return 1;
    if (earlierProgram) {
      UpdaterRun e = RunOnNoTree(earlierProgram, updateDir, appDir, earlierSetting, work);
      if (e.measure.status != 0) return 1;
      KeepFasterRun(&earlier, e);
    }
    for (int i = 0; i < kSettings; ++i) {
      int s = SettingInTurn(round, i);
      // The two updaters take turns at going first, so that neither
      // always runs right after the other's writes.
      UpdaterRun u, k;
      if (round % 2 == 0)
        u = RunOnNoTree(UPDATER_PROGRAM, updateDir, appDir, kWorkerSettings[s], work);
      k = RunOnNoTree(UPDATER_WITH_TEST_KEYS, signedDir, signedAppDir, kWorkerSettings[s], work);
      if (round % 2 != 0)
        u = RunOnNoTree(UPDATER_PROGRAM, updateDir, appDir, kWorkerSettings[s], work);
      if (u.measure.status != 0 || k.measure.status != 0) return 1;
      KeepFasterRun(&updater[s], u);
      KeepFasterRun(&keyed[s], k);
    }
  }
  double check = TimeSignatureCheck(signedDir + "/update.qar");
  if (check < 0) return 1;
  TreeSize tree = MeasureTree(appDir);

  printf("large update, %zu files in %zu folders, syncs made:\n", tree.files, tree.folders);
  PrintReference("bzip2 -dc", reference);
  for (int s = 0; s < kSettings; ++s)
    PrintRun(std::string("updater, ") + kWorkerSettings[s].label, updater[s], "bzip2 -dc",
             reference.seconds, updater[0].measure.seconds);
  if (earlierProgram)
    PrintRun(std::string("earlier build ") + earlierProgram, earlier, "bzip2 -dc",
             reference.seconds, updater[0].measure.seconds);
  printf("signed copy, applied by the updater built with the test key:\n");
  for (int s = 0; s < kSettings; ++s)
    PrintRun(std::string("updater with keys, ") + kWorkerSettings[s].label, keyed[s], "bzip2 -dc",
             reference.seconds, keyed[0].measure.seconds);
  printf(
      "signature check: %.2f s = %.1f %% of the update without keys, 1 worker (%.1f s); "
      "warm cache, median of %d\n",
      check, 100 * check / updater[0].measure.seconds, updater[0].measure.seconds, kCheckRuns);
  // Everything each run read, in archive sizes: the archive's passes, and
  // the little else an update of added files reads.
  struct stat plain, signedArchive;
  bool sized = stat((updateDir + "/update.qar").c_str(), &plain) == 0 &&
               stat((signedDir + "/update.qar").c_str(), &signedArchive) == 0 &&
               plain.st_size > 0 && signedArchive.st_size > 0;
  for (int s = 0; s < kSettings; ++s) {
    printf("%s: update with keys / without %.3f", kWorkerSettings[s].label,
           keyed[s].measure.seconds / updater[s].measure.seconds);
    if (sized)
      printf("; bytes read per archive byte: without keys %.2f, with keys %.2f",
             (double)updater[s].measure.bytesRead / (double)plain.st_size,
             (double)keyed[s].measure.bytesRead / (double)signedArchive.st_size);
    printf("\n");
  }
  return 0;
}

// The single large item against bzip2 -dc of its stream, with every worker
// setting. 0 on success.
int BenchSingleItem(const std::string &work) {
  std::string dir = SingleItemDir(work);
  std::string updateDir = dir + "/update", appDir = dir + "/app";
  RunMeasured({"cat", updateDir + "/update.qar", dir + "/item.bz2"}, "/dev/null");
  Measure reference{1e9, 0, 0, 0};
  UpdaterRun updater[kSettings];
  for (int round = 0; round < 2; ++round) {
    if (!TimeReference(dir + "/item.bz2", dir + "/reference.out", &reference)) return 1;
    for (int i = 0; i < kSettings; ++i) {
      int s = SettingInTurn(round, i);
      UpdaterRun u = RunOnNoTree(UPDATER_PROGRAM, updateDir, appDir, kWorkerSettings[s], dir);
      if (u.measure.status != 0) return 1;
      KeepFasterRun(&updater[s], u);
    }
  }
  struct stat stream;
  printf("\none item of %zu MiB, %lld KiB stored, syncs made:\n", kSingleItemBytes >> 20,
         stat((dir + "/item.bz2").c_str(), &stream) == 0 ? (long long)stream.st_size >> 10 : 0LL);
  PrintReference("bzip2 -dc", reference);
  for (int s = 0; s < kSettings; ++s)
    PrintRun(std::string("updater, ") + kWorkerSettings[s].label, updater[s], "bzip2 -dc",
             reference.seconds, updater[0].measure.seconds);
  return 0;
}

// The small-file update with and without syncs, then the other small
// cases with their syncs, each with every worker setting. 0 on success.
int BenchSmallFiles(const std::string &work) {
  const SmallCase &timed = kSmallCases[0];
  std::string dir = SmallCaseDir(work, timed);
  // Five runs of each, alternating; the fastest of each is kept.
  UpdaterRun durable[kSettings], nosync[kSettings];
  for (int round = 0; round < 5; ++round)
    for (int i = 0; i < kSettings; ++i) {
      int s = SettingInTurn(round, i);
      UpdaterRun d = RunSmallCase(dir, kWorkerSettings[s], false);
      UpdaterRun n = RunSmallCase(dir, kWorkerSettings[s], true);
      if (d.measure.status != 0 || n.measure.status != 0) return 1;
      KeepFasterRun(&durable[s], d);
      KeepFasterRun(&nosync[s], n);
    }
  printf("\nsmall files, partial update adding %zu files into %zu folders:\n", timed.files,
         timed.folders);
  for (int s = 0; s < kSettings; ++s) {
    std::string label = std::string("updater, ") + kWorkerSettings[s].label;
    PrintRun(label + ", syncs made", durable[s], "syncs no-ops", nosync[s].measure.seconds,
             durable[0].measure.seconds);
    PrintRun(label + ", syncs no-ops", nosync[s], nullptr, 0, nosync[0].measure.seconds);
  }

  printf("the other small cases, syncs made, one run of each:\n");
  for (size_t i = 1; i < sizeof(kSmallCases) / sizeof(kSmallCases[0]); ++i) {
    const SmallCase &c = kSmallCases[i];
    UpdaterRun runs[kSettings];
    for (int s = 0; s < kSettings; ++s) {
      runs[s] = RunSmallCase(SmallCaseDir(work, c), kWorkerSettings[s], false);
      if (runs[s].measure.status != 0) return 1;
    }
    for (int s = 0; s < kSettings; ++s)
      PrintRun(std::to_string(c.files) + " files into " + std::to_string(c.folders) + " folders, " +
                   kWorkerSettings[s].label,
               runs[s], nullptr, 0, runs[0].measure.seconds);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  size_t totalMegabytes = argc > 1 ? (size_t)atol(argv[1]) : 200;
  std::string work = argc > 2 ? argv[2] : "/tmp/apply-update-bench";
  // The default worker count is the updater's own: nothing of this
  // process's environment may set it.
  unsetenv("UPDATER_WORKERS");

  std::string cleanup = "rm -rf '" + work + "'";
  if (system(cleanup.c_str()) != 0 || mkdir(work.c_str(), 0755) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  // switch_shim compares the paths that the updater's calls resolve to
  // with the installation's: it needs the path without links.
  char realWork[PATH_MAX];
  if (!realpath(work.c_str(), realWork)) {
    fprintf(stderr, "cannot resolve %s\n", work.c_str());
    return 1;
  }
  work = realWork;
  cleanup = "rm -rf '" + work + "'";
  std::string updateDir = work + "/update", signedDir = work + "/signed-update";
  mkdir(updateDir.c_str(), 0755);
  mkdir(signedDir.c_str(), 0755);

  // The data is made in a child process, so that the programs measured
  // below are started from a small process: a forked child's peak memory
  // includes what it inherited before its exec.
  bool generated = InChild([&] {
    if (GenerateUpdate(totalMegabytes, work, updateDir, signedDir) != 0) return false;
    if (GenerateSingleItem(work) != 0) {
      fprintf(stderr, "cannot make the single-item update\n");
      return false;
    }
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
  printf("workers: UPDATER_WORKERS=1, and unset (the default; %ld cores online)\n",
         sysconf(_SC_NPROCESSORS_ONLN));
  printf("switch: first to last change to the installation, against the run's time\n");
  int rv = BenchLargeUpdate(work);
  if (rv == 0) rv = BenchSingleItem(work);
  if (rv == 0) rv = BenchSmallFiles(work);
  (void)system(cleanup.c_str());
  return rv;
}
