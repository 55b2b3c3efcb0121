// Times the decoding of one large item (data that compresses about 3:1,
// as an installation's files do, at level 9) by one ordinary decoder and
// by the block decoder on 1, 2 and 4 threads, against `bzip2 -dc` of the
// same stream measured in the same run; once more with 2 threads on 2
// cores only, as on a two-core device. Each side is a process of its own,
// started from a small one, reading the stream from a file and writing
// the output to one, so that its peak memory is its own; every output is
// compared with bzip2's.
//
// bzip2_blocks_bench [MiB] [work-directory]     (default 64)
#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/bzip2_blocks.h"
#include "archive_builder.h"
#include "base/result_codes.h"
#include "base/worker_pool.h"
#include "bench_support.h"
#include "test_support.h"

namespace {

const char kStream[] = "item.bz2";
const char kReference[] = "reference.out";
const char kOutput[] = "decoded.out";
const char kReport[] = "side.txt";
const int kRounds = 3;

// ---- the measured sides, each a process of its own ----

struct Files {
  int stored;
  int output;
  bool rewound;
};

int32_t ReadStored(void *context, uint64_t position, unsigned char *buffer, int32_t capacity) {
  return (int32_t)pread(static_cast<Files *>(context)->stored, buffer, (size_t)capacity,
                        (off_t)position);
}

int WriteOutput(void *context, const unsigned char *bytes, size_t length) {
  int fd = static_cast<Files *>(context)->output;
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n <= 0) return RESULT_WRITE_FAILED;
    bytes += n;
    length -= (size_t)n;
  }
  return RESULT_OK;
}

int Rewind(void *context) {
  Files *files = static_cast<Files *>(context);
  files->rewound = true;
  return ftruncate(files->output, 0) == 0 && lseek(files->output, 0, SEEK_SET) == 0
             ? RESULT_OK
             : RESULT_WRITE_FAILED;
}

// Decodes the stream into the output file, with the block decoder on the
// threads, or with one ordinary decoder for threads < 0. Prints whether
// the block decoder left the item to the ordinary one.
int DecodeSide(int threads) {
  Files files;
  files.stored = open(kStream, O_RDONLY);
  files.output = open(kOutput, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  files.rewound = false;
  struct stat st;
  if (files.stored < 0 || files.output < 0 || fstat(files.stored, &st) != 0) return 1;
  Bzip2Item item;
  item.length = (uint64_t)st.st_size;
  item.read = ReadStored;
  item.readContext = &files;
  item.sink = WriteOutput;
  item.sinkContext = &files;
  Bzip2Outcome outcome;
  int rv;
  if (threads < 0) {
    rv = DecodeBzip2Serially(&item, &outcome);
  } else {
    WorkerPool pool;
    StartWorkerPool(&pool, threads, threads + 2);
    rv = DecodeBzip2Item(&item, &pool, Rewind, &files, &outcome);
    StopWorkerPool(&pool);
  }
  if (close(files.output) != 0 && rv == RESULT_OK) rv = RESULT_WRITE_FAILED;
  close(files.stored);
  if (rv != RESULT_OK) {
    fprintf(stderr, "decoding failed: %d\n", rv);
    return 1;
  }
  printf("%u %d\n", outcome.blocks, files.rewound ? 1 : 0);
  return 0;
}

// ---- the runs ----

// Makes the stream; a child does it, so that the sides started from this
// process afterwards do not inherit the data in their peak memory.
bool MakeStream(size_t megabytes) {
  return InChild([megabytes]() {
    std::string data = InstallationLikeBytes(megabytes << 20, 1);
    unsigned int capacity = (unsigned int)(data.size() + data.size() / 50 + 600);
    std::string stream(capacity, '\0');
    if (BZ2_bzBuffToBuffCompress(&stream[0], &capacity, &data[0], (unsigned int)data.size(), 9, 0,
                                 0) != BZ_OK)
      return false;
    stream.resize(capacity);
    printf("item: %zu MiB decoded, %.1f MiB stored (%.2f:1), level 9\n", megabytes,
           (double)stream.size() / (1 << 20), (double)data.size() / (double)stream.size());
    return WriteBytes(kStream, stream);
  });
}

bool SameFiles(const char *a, const char *b) {
  return system(("cmp -s '" + std::string(a) + "' '" + b + "'").c_str()) == 0;
}

struct Side {
  const char *name;
  std::vector<std::string> args;
  std::vector<double> seconds;
  long peakKilobytes = 0;
  unsigned blocks = 0;
  bool rewound = false;
};

void AddSide(std::vector<Side> *sides, const char *name, const std::vector<std::string> &args) {
  Side side;
  side.name = name;
  side.args = args;
  sides->push_back(side);
}

// Runs a side once: its time and peak memory; false when it failed or its
// output is not bzip2's.
bool RunSide(Side *side, bool isReference) {
  Measure m = RunMeasured(side->args, isReference ? kReference : kReport);
  if (m.status != 0) return false;
  side->seconds.push_back(m.seconds);
  if (m.peakKilobytes > side->peakKilobytes) side->peakKilobytes = m.peakKilobytes;
  if (isReference) return true;
  FILE *report = fopen(kReport, "r");
  int rewound = 0;
  bool ok = report && fscanf(report, "%u %d", &side->blocks, &rewound) == 2;
  if (report) fclose(report);
  side->rewound = side->rewound || rewound;
  if (!ok || !SameFiles(kOutput, kReference)) {
    fprintf(stderr, "%s: the output is not bzip2's\n", side->name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--decode") return DecodeSide(atoi(argv[2]));

  size_t megabytes = argc > 1 ? (size_t)strtoul(argv[1], nullptr, 10) : 64;
  if (megabytes == 0 || megabytes > 1024) {
    fprintf(stderr, "usage: bzip2_blocks_bench [MiB] [work-directory]\n");
    return 2;
  }
  std::string work = argc > 2 ? argv[2] : "/tmp/bzip2-blocks-bench";
  char self[4096];
  ssize_t selfLength = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (selfLength <= 0) return 1;
  self[selfLength] = '\0';
  if (system(("rm -rf '" + work + "'").c_str()) != 0 || mkdir(work.c_str(), 0755) != 0 ||
      chdir(work.c_str()) != 0) {
    fprintf(stderr, "cannot make %s\n", work.c_str());
    return 1;
  }
  if (!MakeStream(megabytes)) {
    fprintf(stderr, "cannot make the stream\n");
    return 1;
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    printf("load average before the runs: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  printf("online cores: %ld; median of %d rounds\n", sysconf(_SC_NPROCESSORS_ONLN), kRounds);

  std::string s = self;
  std::vector<Side> sides;
  AddSide(&sides, "bzip2 -dc", {"bzip2", "-dc", kStream});
  AddSide(&sides, "one ordinary decoder", {s, "--decode", "-1"});
  AddSide(&sides, "blocks, 1 thread", {s, "--decode", "1"});
  AddSide(&sides, "blocks, 2 threads", {s, "--decode", "2"});
  AddSide(&sides, "blocks, 4 threads", {s, "--decode", "4"});
  // Two cores only, for the caller's thread and both workers.
  if (system("taskset -c 0,1 true 2>/dev/null") == 0)
    AddSide(&sides, "blocks, 2 threads, 2 cores", {"taskset", "-c", "0,1", s, "--decode", "2"});
  // Rounds interleave the sides, so that a change in the machine's load
  // falls on all of them.
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < sides.size(); ++i) {
      if (!RunSide(&sides[i], i == 0)) {
        fprintf(stderr, "%s failed\n", sides[i].name);
        return 1;
      }
    }
  }
  double reference = Median(sides[0].seconds);
  printf("%-28s %9s %10s %9s %7s\n", "", "seconds", "/ bzip2", "peak MB", "blocks");
  for (const Side &side : sides) {
    double seconds = Median(side.seconds);
    printf("%-28s %9.3f %10.3f %9.1f", side.name, seconds, seconds / reference,
           side.peakKilobytes / 1024.0);
    if (&side != &sides[0] && side.blocks) printf(" %7u", side.blocks);
    if (side.rewound) printf("  (left to the ordinary decoder)");
    printf("\n");
  }
  (void)chdir("/");
  (void)system(("rm -rf '" + work + "'").c_str());
  return 0;
}
