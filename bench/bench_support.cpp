#include "bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// The bytes this process and its waited-for children have read, from the
// kernel's I/O accounting; 0 when it cannot be read.
static uint64_t CharsRead() {
  FILE *io = fopen("/proc/self/io", "r");
  if (!io) return 0;
  char line[128];
  unsigned long long value = 0;
  while (fgets(line, sizeof(line), io))
    if (sscanf(line, "rchar: %llu", &value) == 1) break;
  fclose(io);
  return value;
}

Measure RunMeasured(const std::vector<std::string> &args, const std::string &stdoutPath,
                    const std::vector<std::string> &environment) {
  uint64_t readBefore = CharsRead();
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string &entry : environment)
      if (putenv(const_cast<char *>(entry.c_str())) != 0) _exit(126);
    if (!stdoutPath.empty()) {
      int fd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {0, 0, -1, 0};
  double seconds = Now() - start;
  uint64_t readAfter = CharsRead();
  return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          readAfter > readBefore ? readAfter - readBefore : 0};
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
