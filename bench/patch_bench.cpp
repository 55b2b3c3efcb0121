// Times a patch action turning a 64 MiB file into its new version (a few
// percent of bytes changed, some blocks moved, a few runs inserted)
// against the I/O floor measured in the same run: reading the patch file
// and writing a file of the result's length.
//
// With the page cache warm both sides run at memory speed; as root the
// runs are repeated with the cache dropped before each side, as on a
// device whose files are not all in memory.
//
// patch_bench [megabytes] [work-directory]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions/patch_action.h"
#include "actions/run_context.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "bench_support.h"
#include "patch_builder.h"

namespace {

struct Patched {
  std::string patch;
  size_t resultLength;
};

// Builds the new version from the old one segment by segment and writes
// the patch that says so: each segment is old bytes from some offset (with
// a few bytes changed), followed by a few inserted bytes.
Patched MakeRealisticPatch(const std::string &old) {
  const uint32_t segment = 1 << 20;
  uint32_t segments = (uint32_t)(old.size() / segment);
  std::vector<Triple> triples;
  std::string diff, extra;
  size_t resultLength = 0;
  uint32_t source = 0;
  for (uint32_t k = 0; k < segments; ++k) {
    // Every eighth segment is taken from elsewhere: moved blocks.
    uint32_t from = k % 8 == 3 ? ((k + 5) % segments) * segment : k * segment;
    std::string changes(segment, '\0');
    for (uint32_t i = 0; i < segment; i += 37) changes[i] = (char)(i * 7 + k);  // ~2.7 %
    diff += changes;
    std::string inserted = Incompressible(100 + k % 500, k);
    extra += inserted;
    resultLength += segment + inserted.size();
    // Move from where this segment starts to where the next one starts.
    uint32_t next = (k + 1 < segments)
                        ? ((k + 1) % 8 == 3 ? ((k + 6) % segments) * segment : (k + 1) * segment)
                        : (uint32_t)old.size();
    if (k == 0 && from != 0) return {};
    triples.push_back(
        {segment, (uint32_t)inserted.size(), (int32_t)((int64_t)next - (int64_t)from - segment)});
    source = next;
  }
  (void)source;
  return {PatchFile((uint32_t)old.size(), ReferenceCrc32(old), (uint32_t)resultLength,
                    ControlBlock(triples), diff, extra),
          resultLength};
}

// Reads the patch file and writes a file of the result's length: what no
// patcher can avoid.
double IoFloor(const std::string &patchPath, const std::string &outPath, size_t resultLength) {
  std::vector<char> buffer(1 << 20);
  double start = Now();
  int in = open(patchPath.c_str(), O_RDONLY);
  while (read(in, buffer.data(), buffer.size()) > 0) {
  }
  close(in);
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t done = 0; done < resultLength;) {
    size_t n = std::min(buffer.size(), resultLength - done);
    if (write(out, buffer.data(), n) != (ssize_t)n) break;
    done += n;
  }
  close(out);
  return Now() - start;
}

// Writes dirty pages back and drops the page cache; false when not allowed.
bool DropCaches() {
  sync();
  FILE *drop = fopen("/proc/sys/vm/drop_caches", "w");
  if (!drop) return false;
  bool ok = fputs("3\n", drop) >= 0;
  return fclose(drop) == 0 && ok;
}

struct Timing {
  double floorSeconds, patchSeconds;
};

// Best of three runs of each side, the cache dropped before each when cold.
bool MeasureBoth(RunContext *context, const std::string &old, const Patched &patched, bool cold,
                 Timing *best) {
  best->floorSeconds = best->patchSeconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    if (!WriteBytes("target.bin", old) || !WriteBytes("updating/0.patch", patched.patch))
      return false;
    if (cold && !DropCaches()) return false;
    best->floorSeconds = std::min(best->floorSeconds,
                                  IoFloor("updating/0.patch", "floor.out", patched.resultLength));

    PatchAction action(context);
    action.targetPath = const_cast<char *>("target.bin");
    // As Prepare leaves it: the action's patch file is "updating/0.patch".
    action.patchNumber = 0;
    snprintf(action.patchFilePath, sizeof(action.patchFilePath), "%s/updating/0.patch",
             context->applyToDir);
    if (cold && !DropCaches()) return false;
    double start = Now();
    int rv = action.Execute();
    double seconds = Now() - start;
    action.Finish(rv);
    struct stat st;
    if (rv != RESULT_OK || stat("target.bin", &st) != 0 ||
        (size_t)st.st_size != patched.resultLength) {
      fprintf(stderr, "patching failed: %d\n", rv);
      return false;
    }
    best->patchSeconds = std::min(best->patchSeconds, seconds);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  size_t megabytes = argc > 1 ? (size_t)atol(argv[1]) : 64;
  std::string work = argc > 2 ? argv[2] : "/tmp/patch-bench";
  if (system(("rm -rf '" + work + "'").c_str()) != 0 || mkdir(work.c_str(), 0755) != 0 ||
      mkdir((work + "/updating").c_str(), 0755) != 0 || chdir(work.c_str()) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  RunContext context;
  snprintf(context.applyToDir, sizeof(context.applyToDir), "%s", work.c_str());

  std::string old = Incompressible(megabytes << 19, 1) + Compressible(megabytes << 19, 2);
  Patched patched = MakeRealisticPatch(old);
  printf("source %zu MiB, patch %zu MiB, result %zu MiB\n", old.size() >> 20,
         patched.patch.size() >> 20, patched.resultLength >> 20);

  for (bool cold : {false, true}) {
    Timing best;
    if (!MeasureBoth(&context, old, patched, cold, &best)) {
      if (cold) break;  // dropping the cache needs root
      return 1;
    }
    const char *cache = cold ? "cold cache" : "warm cache";
    printf("%s: I/O floor %8.3f s, patch %8.3f s, ratio patch / I/O floor: %.3f\n", cache,
           best.floorSeconds, best.patchSeconds, best.patchSeconds / best.floorSeconds);
  }
  (void)chdir("/");
  (void)system(("rm -rf '" + work + "'").c_str());
  return 0;
}
