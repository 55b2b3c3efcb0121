/*
 * Runs commands as measured child processes and fills a Measure with the wall time on the
 * monotonic clock, the child's peak resident memory, its exit status and the change in the read
 * count from CharsRead. RunMeasured is the base: RunMeasuredInTurn sums several runs, KeepFaster
 * folds repeated runs into one, and FreshCopy uses it to run rm and cp. The rest makes seeded test
 * content (random bytes or a stream of words), runs work in a forked child, counts a tree's
 * folders and files, and names the file system under a path.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <fts.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// The bytes this process and its waited-for children have read, from the
// kernel's I/O accounting; 0 when it cannot be read.
static uint64_t CharsRead() {
  FILE *io = fopen("/proc/self/io", "r");
  if (!io) return 0;
  char line[128];
  unsigned long long value = 0;
  // Scans line by line for the rchar line; if none matches, value stays 0.
  while (fgets(line, sizeof(line), io))
    if (sscanf(line, "rchar: %llu", &value) == 1) break;
  fclose(io);
  return value;
}

Measure RunMeasured(const std::vector<std::string> &args, const std::string &stdoutPath,
                    const std::vector<std::string> &environment) {
  // Taken before the fork, so the difference includes the child's reads once wait4 has reaped it.
  uint64_t readBefore = CharsRead();
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    // putenv changes only the child's copy of the environment, which execvp passes on.
    for (const std::string &entry : environment)
      if (putenv(const_cast<char *>(entry.c_str())) != 0) _exit(126);
    if (!stdoutPath.empty()) {
      int fd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Exit code 126 marks a failed setup in the child, and 127 a failed exec.
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      close(fd);
    }
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // A failed fork or wait gives zero time and status -1.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {0, 0, -1, 0};
  double seconds = Now() - start;
  uint64_t readAfter = CharsRead();
  // A child killed by a signal gets status -1. The read count is clamped to 0 if it went down, for
  // example when the second CharsRead returns 0.
  return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          readAfter > readBefore ? readAfter - readBefore : 0};
}

Measure RunMeasuredInTurn(const std::vector<std::vector<std::string>> &commands) {
  Measure total{0, 0, 0, 0};
  for (const std::vector<std::string> &args : commands) {
    Measure m = RunMeasured(args);
    total.seconds += m.seconds;
    total.peakKilobytes = std::max(total.peakKilobytes, m.peakKilobytes);
    total.bytesRead += m.bytesRead;
    // The status is the last command's. The loop stops at the first failure, so the totals cover
    // the commands up to and including it.
    total.status = m.status;
    if (m.status != 0) break;
  }
  return total;
}

void KeepFaster(Measure *best, const Measure &run) {
  // The peak stays the larger even when best keeps its own time. For example, best at 2.0 s and
  // 100 KiB and a run at 1.5 s and 80 KiB give 1.5 s with 100 KiB.
  long peak = std::max(best->peakKilobytes, run.peakKilobytes);
  if (run.seconds < best->seconds) *best = run;
  best->peakKilobytes = peak;
}

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static uint64_t NextRandom(uint64_t *state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

std::string Incompressible(size_t size, uint64_t seed) {
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t r = NextRandom(&state);
    // Each draw fills 8 bytes, low byte first. For size 10 there are two draws, and only 2 bytes
    // of the second are used.
    for (size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = (char)(r >> (8 * j));
  }
  return data;
}

std::string Compressible(size_t size, uint64_t seed) {
  static const char *words[] = {"update ", "archive ", "device ", "install ", "file ",
                                "patch ",  "remove ",  "status ", "log\n",    "0123 "};
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  std::string data;
  data.reserve(size + 16);
  while (data.size() < size) data += words[NextRandom(&state) % 10];
  data.resize(size);
  return data;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  // An even count averages the two middle values: {1,2,3,4} gives 2.5.
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool InChild(const std::function<bool()> &work) {
  // Flushes buffered output so the parent and child do not both write it.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    bool done = work();
    fflush(nullptr);
    // _exit skips the destructors and atexit handlers copied from the parent.
    _exit(done ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TreeSize MeasureTree(const std::string &root, const FileFilter &counted) {
  TreeSize size;
  char top[4096];
  snprintf(top, sizeof(top), "%s", root.c_str());
  char *roots[] = {top, nullptr};
  // FTS_PHYSICAL does not follow links. Each folder, root included, is counted on its FTS_D visit,
  // so a root with one subfolder gives 2.
  FTS *walk = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (!walk) return size;
  while (FTSENT *entry = fts_read(walk)) {
    if (entry->fts_info == FTS_D) {
      ++size.folders;
    } else if (entry->fts_info == FTS_F &&
               (!counted || counted(entry->fts_path, *entry->fts_statp))) {
      ++size.files;
      size.bytes += (uint64_t)entry->fts_statp->st_size;
      // st_blocks counts 512-byte units.
      size.diskBytes += (uint64_t)entry->fts_statp->st_blocks * 512;
    }
  }
  fts_close(walk);
  return size;
}

bool FreshCopy(const std::string &from, const std::string &to) {
  // The copy runs only if the removal succeeded. cp -a keeps modes, times and links.
  return RunMeasured({"rm", "-rf", to}).status == 0 &&
         RunMeasured({"cp", "-a", from, to}).status == 0;
}

std::string FileSystemName(const std::string &path, bool *inMemory) {
  static const struct {
    uint32_t magic;
    const char *name;
    bool inMemory;
  } known[] = {
      {TMPFS_MAGIC, "tmpfs", true},
      {RAMFS_MAGIC, "ramfs", true},
      {EXT4_SUPER_MAGIC, "ext2/3/4", false},
      {BTRFS_SUPER_MAGIC, "btrfs", false},
      {XFS_SUPER_MAGIC, "xfs", false},
      {F2FS_SUPER_MAGIC, "f2fs", false},
      {OVERLAYFS_SUPER_MAGIC, "overlay", false},
  };
  *inMemory = false;
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) return "unknown";
  // f_type is a signed word, 32 bits on ARM: compare the low 32 bits.
  uint32_t magic = static_cast<uint32_t>(st.f_type);
  for (const auto &k : known)
    if (k.magic == magic) {
      *inMemory = k.inMemory;
      return k.name;
    }
  char hex[32];
  snprintf(hex, sizeof(hex), "type 0x%08x", (unsigned)magic);
  return hex;
}
