// Times a patch action turning a file into its new version (a few percent
// of bytes changed, some blocks moved, a few runs inserted) against the
// I/O floor measured in the same run: reading the source and the patch
// file once and writing a file of the result's length. Each side runs in
// a process of its own, started from a small one, so that the peak memory
// of each is its own; the patch's must not grow with the file.
//
// With the page cache warm both sides run at memory speed; as root the
// runs are repeated with the cache dropped before each side, as on a
// device whose files are not all in memory.
//
// patch_bench [MiB[,MiB...]] [work-directory]     (default 64,256)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions/patch_action.h"
#include "actions/run_context.h"
#include "archive/crc32.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "bench_support.h"
#include "patch_builder.h"

namespace {

// Names inside the work directory.
const char kSourceCopy[] = "source.orig";  // the old file, copied to kTarget before each run
const char kPatchCopy[] = "patch.orig";    // the patch, copied to kPatchFile before each run
const char kTarget[] = "target.bin";
const char kPatchFile[] = "updating/0.patch";
const char kFloorOutput[] = "floor.out";
const char kChildOutput[] = "child.out";

struct Made {
  size_t patchLength;
  size_t resultLength;
  uint32_t resultCrc;  // of the new file, to check every patched result
};

// Writes the old file and the patch that builds the new version from it
// segment by segment: each segment is old bytes from some offset (with a
// few bytes changed), followed by a few inserted bytes.
bool MakeFiles(size_t megabytes, Made *made) {
  std::string old = Incompressible(megabytes << 19, 1) + Compressible(megabytes << 19, 2);
  const uint32_t segment = 1 << 20;
  uint32_t segments = (uint32_t)(old.size() / segment);
  std::vector<Triple> triples;
  std::string diff, extra;
  size_t resultLength = 0;
  uint32_t crc = kCrc32Start;
  std::string changed;
  for (uint32_t k = 0; k < segments; ++k) {
    // Every eighth segment is taken from elsewhere: moved blocks.
    uint32_t from = k % 8 == 3 ? ((k + 5) % segments) * segment : k * segment;
    std::string changes(segment, '\0');
    for (uint32_t i = 0; i < segment; i += 37) changes[i] = (char)(i * 7 + k);  // ~2.7 %
    diff += changes;
    changed.assign(old, from, segment);
    for (uint32_t i = 0; i < segment; ++i) changed[i] = (char)(changed[i] + changes[i]);
    crc = UpdateCrc32(crc, (const unsigned char *)changed.data(), changed.size());
    std::string inserted = Incompressible(100 + k % 500, k);
    crc = UpdateCrc32(crc, (const unsigned char *)inserted.data(), inserted.size());
    extra += inserted;
    resultLength += segment + inserted.size();
    // Move from where this segment starts to where the next one starts.
    uint32_t next = (k + 1 < segments)
                        ? ((k + 1) % 8 == 3 ? ((k + 6) % segments) * segment : (k + 1) * segment)
                        : (uint32_t)old.size();
    triples.push_back(
        {segment, (uint32_t)inserted.size(), (int32_t)((int64_t)next - (int64_t)from - segment)});
  }
  std::string patch =
      PatchFile((uint32_t)old.size(), ComputeCrc32((const unsigned char *)old.data(), old.size()),
                (uint32_t)resultLength, ControlBlock(triples), diff, extra);
  *made = {patch.size(), resultLength, ~crc};
  return WriteBytes(kSourceCopy, old) && WriteBytes(kPatchCopy, patch);
}

// Copies a file through a small buffer, so that this process stays small.
bool CopyFile(const char *from, const char *to) {
  std::vector<char> buffer(1 << 20);
  int in = open(from, O_RDONLY);
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0;
  for (ssize_t n; ok && (n = read(in, buffer.data(), buffer.size())) != 0;)
    ok = n > 0 && write(out, buffer.data(), (size_t)n) == n;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

// The CRC-32 of a file, or false when it cannot be read.
bool FileCrc(const char *path, uint32_t *crc) {
  std::vector<unsigned char> buffer(1 << 20);
  int in = open(path, O_RDONLY);
  if (in < 0) return false;
  uint32_t running = kCrc32Start;
  ssize_t n;
  while ((n = read(in, buffer.data(), buffer.size())) > 0)
    running = UpdateCrc32(running, buffer.data(), (size_t)n);
  close(in);
  *crc = ~running;
  return n == 0;
}

// ---- the measured sides, each a process of its own ----

// Reads a whole file through the buffer.
bool ReadThrough(const char *path, std::vector<char> *buffer) {
  int in = open(path, O_RDONLY);
  if (in < 0) return false;
  ssize_t n;
  while ((n = read(in, buffer->data(), buffer->size())) > 0) {
  }
  close(in);
  return n == 0;
}

// What no patcher can avoid: the source and the patch read once, a file of
// the result's length written.
int FloorSide(size_t resultLength) {
  std::vector<char> buffer(1 << 20);
  double start = Now();
  if (!ReadThrough(kTarget, &buffer) || !ReadThrough(kPatchFile, &buffer)) return 1;
  int out = open(kFloorOutput, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  for (size_t done = 0; done < resultLength;) {
    size_t n = std::min(buffer.size(), resultLength - done);
    if (write(out, buffer.data(), n) != (ssize_t)n) return 1;
    done += n;
  }
  if (close(out) != 0) return 1;
  printf("%.6f\n", Now() - start);
  return 0;
}

// The patch action as Prepare leaves it: the action's patch file is
// "updating/0.patch" in the apply-to directory, which is the work directory.
int PatchSide(const char *work) {
  RunContext context;
  snprintf(context.applyToDir, sizeof(context.applyToDir), "%s", work);
  PatchAction action(&context);
  action.targetPath = const_cast<char *>(kTarget);
  action.patchNumber = 0;
  snprintf(action.patchFilePath, sizeof(action.patchFilePath), "%s/%s", work, kPatchFile);
  double start = Now();
  int rv = action.Execute();
  double seconds = Now() - start;
  action.Finish(rv);
  if (rv != RESULT_OK) {
    fprintf(stderr, "patching failed: %d\n", rv);
    return 1;
  }
  printf("%.6f\n", seconds);
  return 0;
}

// ---- the runs ----

// Writes dirty pages back and drops the page cache; false when not allowed.
bool DropCaches() {
  sync();
  FILE *drop = fopen("/proc/sys/vm/drop_caches", "w");
  if (!drop) return false;
  bool ok = fputs("3\n", drop) >= 0;
  return fclose(drop) == 0 && ok;
}

// Runs one side in a child process: its own time, and its peak memory.
bool RunSide(const std::vector<std::string> &args, double *seconds, long *peakKilobytes) {
  Measure m = RunMeasured(args, kChildOutput);
  if (m.status != 0) return false;
  FILE *out = fopen(kChildOutput, "r");
  bool ok = out && fscanf(out, "%lf", seconds) == 1;
  if (out) fclose(out);
  *peakKilobytes = std::max(*peakKilobytes, m.peakKilobytes);
  return ok;
}

struct Timing {
  double floorSeconds = 1e9, patchSeconds = 1e9;
  long floorPeak = 0, patchPeak = 0;  // kilobytes, the largest of the runs
};

// Best of three runs of each side, the cache dropped before each when cold.
bool MeasureBoth(const std::string &self, const std::string &work, const Made &made, bool cold,
                 Timing *best) {
  for (int round = 0; round < 3; ++round) {
    if (!CopyFile(kSourceCopy, kTarget) || !CopyFile(kPatchCopy, kPatchFile)) return false;
    sync();
    if (cold && !DropCaches()) return false;
    double seconds;
    if (!RunSide({self, "--floor", std::to_string(made.resultLength)}, &seconds, &best->floorPeak))
      return false;
    best->floorSeconds = std::min(best->floorSeconds, seconds);

    sync();
    if (cold && !DropCaches()) return false;
    if (!RunSide({self, "--patch", work}, &seconds, &best->patchPeak)) return false;
    best->patchSeconds = std::min(best->patchSeconds, seconds);
    struct stat st;
    uint32_t crc = 0;
    if (stat(kTarget, &st) != 0 || (size_t)st.st_size != made.resultLength ||
        !FileCrc(kTarget, &crc) || crc != made.resultCrc) {
      fprintf(stderr, "the patched file is not the new version\n");
      return false;
    }
  }
  return true;
}

// Measures one size; the patch's peak memory in *patchPeak. False when a
// run failed.
bool MeasureSize(const std::string &self, const std::string &work, size_t megabytes,
                 long *patchPeak) {
  // The files are made in a child process, so that the sides measured
  // below start from a small process: a forked child's peak memory
  // includes what it inherited before its exec.
  Made made = {};
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  fflush(nullptr);
  pid_t maker = fork();
  if (maker == 0) {
    close(pipeFds[0]);
    bool ok = MakeFiles(megabytes, &made) && write(pipeFds[1], &made, sizeof(made)) == sizeof(made);
    _exit(ok ? 0 : 1);
  }
  close(pipeFds[1]);
  bool got = maker > 0 && read(pipeFds[0], &made, sizeof(made)) == sizeof(made);
  close(pipeFds[0]);
  int status = 0;
  if (maker < 0 || waitpid(maker, &status, 0) != maker || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !got) {
    fprintf(stderr, "cannot make the files of %zu MiB\n", megabytes);
    return false;
  }
  printf("source %zu MiB, patch %zu MiB, result %zu MiB\n", megabytes, made.patchLength >> 20,
         made.resultLength >> 20);

  Timing timings[2];
  bool measured[2] = {false, false};
  for (int cold = 0; cold < 2; ++cold) {
    measured[cold] = MeasureBoth(self, work, made, cold, &timings[cold]);
    if (!measured[cold]) {
      if (cold) break;  // dropping the cache needs root
      return false;
    }
    printf("  %s: I/O floor %8.3f s, patch %8.3f s, ratio patch / I/O floor: %.3f\n",
           cold ? "cold cache" : "warm cache", timings[cold].floorSeconds,
           timings[cold].patchSeconds, timings[cold].patchSeconds / timings[cold].floorSeconds);
  }
  long floorPeak = std::max(timings[0].floorPeak, timings[1].floorPeak);
  *patchPeak = std::max(timings[0].patchPeak, timings[1].patchPeak);
  printf("  peak memory: patch %.1f MB, I/O floor %.1f MB\n", *patchPeak / 1024.0,
         floorPeak / 1024.0);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // The measured sides, started by the runs below in the work directory.
  if (argc == 3 && std::string(argv[1]) == "--floor") return FloorSide((size_t)atoll(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--patch") return PatchSide(argv[2]);

  std::vector<size_t> sizes;
  for (const char *at = argc > 1 ? argv[1] : "64,256"; *at;) {
    char *end;
    size_t megabytes = (size_t)strtoul(at, &end, 10);
    if (end == at || megabytes == 0 || megabytes > 2047 || (*end != ',' && *end != '\0')) {
      fprintf(stderr, "usage: patch_bench [MiB[,MiB...]] [work-directory]\n");
      return 2;
    }
    sizes.push_back(megabytes);
    at = *end ? end + 1 : end;
  }
  std::string work = argc > 2 ? argv[2] : "/tmp/patch-bench";
  char self[4096];
  ssize_t selfLength = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (selfLength <= 0) return 1;
  self[selfLength] = '\0';
  if (system(("rm -rf '" + work + "'").c_str()) != 0 || mkdir(work.c_str(), 0755) != 0 ||
      mkdir((work + "/updating").c_str(), 0755) != 0 || chdir(work.c_str()) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    printf("load average before the runs: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  std::vector<long> peaks;
  for (size_t megabytes : sizes) {
    long peak = 0;
    if (!MeasureSize(self, work, megabytes, &peak)) return 1;
    peaks.push_back(peak);
  }
  if (sizes.size() > 1) {
    printf("patch peak memory by source size:");
    for (size_t i = 0; i < sizes.size(); ++i)
      printf("%s %zu MiB: %.1f MB", i ? "," : "", sizes[i], peaks[i] / 1024.0);
    printf("\n");
  }
  (void)chdir("/");
  (void)system(("rm -rf '" + work + "'").c_str());
  return 0;
}
