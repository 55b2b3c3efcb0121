#include "mkupdate_stage.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "archive/archive_maintenance.h"
#include "item_compress.h"

namespace {

// Size of the buffers two files are compared through.
constexpr size_t kCompareBufferSize = 65536;

}  // namespace

bool StageCompressed(const char *source, const std::string *text, const std::string &dest,
                     mode_t mode, off_t *size) {
  MakeParentDirs(dest.c_str());
  FILE *in = source ? fopen(source, "rb") : tmpfile();
  if (in && !source &&
      (fwrite(text->data(), 1, text->size(), in) != text->size() || fseek(in, 0, SEEK_SET) != 0)) {
    fclose(in);
    in = nullptr;
  }
  if (!in) {
    fprintf(stderr, "mkupdate: %s: %s\n", source ? source : dest.c_str(), strerror(errno));
    return false;
  }
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!out) {
    fprintf(stderr, "mkupdate: cannot write %s: %s\n", dest.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    fclose(in);
    return false;
  }
  bool ok = Compress(in, out);
  struct stat st;
  if (fchmod(fileno(out), mode) != 0) ok = false;
  if (fflush(out) != 0 || fstat(fileno(out), &st) != 0) ok = false;
  if (fclose(out) != 0) ok = false;
  fclose(in);
  if (!ok) fprintf(stderr, "mkupdate: %s: could not be compressed\n", dest.c_str());
  *size = ok ? st.st_size : 0;
  return ok;
}

std::string QbdiffProgram() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "qbdiff";
  self[n] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/')) + "/qbdiff";
}

bool RunQbdiff(const std::string &program, const std::string &oldPath, const std::string &newPath,
               const std::string &patchPath) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), oldPath.c_str(), newPath.c_str(), patchPath.c_str(),
          (char *)nullptr);
    fprintf(stderr, "mkupdate: cannot run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SameContent(const std::string &a, const std::string &b) {
  FILE *fa = fopen(a.c_str(), "rb"), *fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  static char ba[kCompareBufferSize], bb[kCompareBufferSize];
  while (same) {
    size_t na = fread(ba, 1, sizeof(ba), fa), nb = fread(bb, 1, sizeof(bb), fb);
    if (na != nb || memcmp(ba, bb, na) != 0 || ferror(fa) || ferror(fb)) same = false;
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

namespace {

int RemoveStageEntry(const char *path, const struct stat *, int, struct FTW *) {
  (void)remove(path);
  return 0;
}

}  // namespace

void RemoveStage(const std::string &stage) {
  nftw(stage.c_str(), RemoveStageEntry, 16, FTW_DEPTH | FTW_PHYS);
}
