// What the fuzz targets share: a temporary folder of the process's own,
// inputs written to files, a stream that keeps what is written to it, and
// a check that ends the run with a message when an expectation fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The process's temporary folder, made on first use under $TMPDIR (or
// /tmp) and removed at exit.
const std::string &FuzzTempDir();
// The path of a name inside that folder.
std::string FuzzPath(const std::string &name);
// Makes the folder at the path unless it exists.
void MakeFolder(const std::string &path);

// Writes the bytes to the file at the path, truncating it. A failure ends
// the process: no input can be judged without its file.
void WriteWholeFile(const std::string &path, const void *data, size_t size);
// The whole content of the file at the path (empty when it cannot be read).
std::string ReadWholeFile(const std::string &path);
// Removes everything inside the folder, which stays.
void EmptyFolder(const std::string &folder);
// The names of the folder's entries, "." and ".." left out, each followed
// by a "/", in the order the folder yields them.
std::string FolderEntries(const std::string &folder);

// Makes the folder the working directory; returns a descriptor of the
// previous one for LeaveFolder.
int EnterFolder(const std::string &folder);
// Goes back to the working directory that EnterFolder left.
void LeaveFolder(int previous);

// The seed of the one key pair of the archive targets: the seed maker
// signs archives with it, the archive index target checks and adds
// signatures with it.
constexpr unsigned char kFuzzSigningSeed[32] = {
    'f', 'u', 'z', 'z', '-', 's', 'i', 'g', 'n', 'i', 'n', 'g', '-', 's', 'e', 'e',
    'd', '-', 'o', 'f', '-', 't', 'h', 'e', '-', 't', 'a', 'r', 'g', 'e', 't', 's'};

// Output written through a capture stream: the first `limit` bytes are
// kept, the rest only counted, so that a large output costs no memory.
struct Capture {
  std::string kept;
  size_t total = 0;
  size_t limit = 1 << 20;
};
// A write stream into the capture; fclose it before reading the capture.
FILE *OpenCaptureStream(Capture *capture);

// Ends the process with a message on standard error when the condition is
// false: the fuzzing engine reports that as a finding, with its input.
#define FUZZ_CHECK(condition, ...)                                                  \
  do {                                                                              \
    if (!(condition)) FuzzCheckFailed(#condition, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
[[noreturn]] void FuzzCheckFailed(const char *condition, const char *file, int line,
                                  const char *format, ...) __attribute__((format(printf, 4, 5)));
