/*
 * Gives the fuzz targets a temporary folder of the process's own, made on first use by FuzzTempDir
 * and, through an atexit handler, emptied with nftw and removed at exit. The file and folder
 * helpers end the process through Fail, with the path and errno, when a step that a check needs
 * cannot be done. Capture streams are fopencookie streams with only a write function, keeping
 * bytes up to the limit and counting the rest.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Empty until FuzzTempDir first runs, which lets RemoveTempDir do nothing when no folder was made.
std::string tempDir;

// Returns 0 even when a remove fails, so the walk goes on to the remaining entries.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *walk) {
  // The folder being emptied is the walk's root, at level 0.
  if (walk->level > 0) remove(path);
  return 0;
}

void RemoveTempDir() {
  if (tempDir.empty()) return;
  EmptyFolder(tempDir);
  rmdir(tempDir.c_str());
}

// Reports errno, so it must be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void Fail(const char *what, const std::string &path) {
  fprintf(stderr, "fuzz harness: %s %s: %s\n", what, path.c_str(), strerror(errno));
  abort();
}

ssize_t CaptureWrite(void *cookie, const char *bytes, size_t size) {
  Capture *capture = static_cast<Capture *>(cookie);
  // Limit 10, 8 kept, 5 written: 2 more are kept and total grows by 5; reporting the whole size
  // keeps stdio from seeing a short write.
  if (capture->kept.size() < capture->limit) {
    size_t room = capture->limit - capture->kept.size();
    capture->kept.append(bytes, size < room ? size : room);
  }
  capture->total += size;
  return (ssize_t)size;
}

}  // namespace

const std::string &FuzzTempDir() {
  if (tempDir.empty()) {
    const char *base = getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, which needs the string's writable buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/devicetools-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) Fail("cannot make the temporary folder", pattern);
    tempDir = pattern;
    // Registered once, since the empty check above guards it.
    atexit(RemoveTempDir);
  }
  return tempDir;
}

std::string FuzzPath(const std::string &name) { return FuzzTempDir() + "/" + name; }

void MakeFolder(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make", path);
}

void WriteWholeFile(const std::string &path, const void *data, size_t size) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) Fail("cannot create", path);
  // fwrite returns 0 for 0 bytes, so an empty input counts as written.
  bool written = size == 0 || fwrite(data, 1, size, file) == size;
  if (fclose(file) != 0 || !written) Fail("cannot write", path);
}

std::string ReadWholeFile(const std::string &path) {
  std::string content;
  FILE *file = fopen(path.c_str(), "rb");
  if (!file) return content;
  char piece[4096];
  size_t count;
  while ((count = fread(piece, 1, sizeof(piece), file)) > 0) content.append(piece, count);
  fclose(file);
  return content;
}

void EmptyFolder(const std::string &folder) {
  // Depth first, so that each folder is empty when its turn comes; links
  // are removed, never followed.
  nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string FolderEntries(const std::string &folder) {
  std::string names;
  DIR *dir = opendir(folder.c_str());
  if (!dir) Fail("cannot read", folder);
  while (struct dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names += entry->d_name;
    names += "/";
  }
  closedir(dir);
  return names;
}

int EnterFolder(const std::string &folder) {
  // The descriptor is taken before chdir, so LeaveFolder can return by fchdir even if the old path
  // is gone.
  int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous < 0) Fail("cannot open", ".");
  if (chdir(folder.c_str()) != 0) Fail("cannot enter", folder);
  return previous;
}

void LeaveFolder(int previous) {
  if (fchdir(previous) != 0) Fail("cannot go back to", "the previous working directory");
  close(previous);
}

FILE *OpenCaptureStream(Capture *capture) {
  cookie_io_functions_t functions = {};
  functions.write = CaptureWrite;
  FILE *stream = fopencookie(capture, "wb", functions);
  if (!stream) Fail("cannot open", "a capture stream");
  return stream;
}

void FuzzCheckFailed(const char *condition, const char *file, int line, const char *format, ...) {
  fprintf(stderr, "%s:%d: check failed: %s\n  ", file, line, condition);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  abort();
}
