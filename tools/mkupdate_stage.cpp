/*
 * Holds the helpers that item workers call on their own files: staging a compressed item from a
 * file or a text, locating and running qbdiff, and comparing two files byte for byte. None keeps
 * shared state, and each call allocates its own buffers.
 */
#include "mkupdate_stage.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "item_compress.h"
#include "printable_name.h"

namespace {

// Size of the buffers two files are compared through.
constexpr size_t kCompareBufferSize = 65536;

}  // namespace

bool StageItem(const char *source, const std::string *text, const std::string &dest, mode_t mode,
               off_t *size) {
  // A text is written to an anonymous temporary file and rewound, so both kinds of source take the
  // same stream path. The "e" flag opens with close-on-exec, so qbdiff children spawned by other
  // threads do not inherit these files.
  FILE *in = source ? fopen(source, "rbe") : tmpfile();
  if (in && !source &&
      (fwrite(text->data(), 1, text->size(), in) != text->size() || fseek(in, 0, SEEK_SET) != 0)) {
    fclose(in);
    in = nullptr;
  }
  if (!in) {
    // The message names the source file, or dest when the temporary file for a text failed.
    PrintPathMessage("mkupdate", source ? source : dest.c_str(), strerror(errno));
    return false;
  }
  bool ok = StageCompressed("mkupdate", in, dest.c_str(), mode, dest.c_str(), size);
  fclose(in);
  return ok;
}

std::string QbdiffProgram() {
  char self[PATH_MAX];
  // One byte is reserved for the terminator that readlink does not write. If the link cannot be
  // read, the bare name is returned, which posix_spawn takes as a path relative to the current
  // folder.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "qbdiff";
  self[n] = '\0';
  std::string dir(self);
  // For /opt/tools/mkupdate this gives /opt/tools/qbdiff.
  return dir.substr(0, dir.rfind('/')) + "/qbdiff";
}

bool RunQbdiff(const std::string &program, const std::string &oldPath, const std::string &newPath,
               const std::string &patchPath) {
  // Spawned rather than forked: other threads may hold locks of the
  // process (stdio, malloc) that a forked child would find taken.
  const char *argv[] = {program.c_str(), oldPath.c_str(), newPath.c_str(), patchPath.c_str(),
                        nullptr};
  pid_t pid;
  int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, (char *const *)argv, environ);
  if (error != 0) {
    flockfile(stderr);
    fputs("mkupdate: cannot run ", stderr);
    PrintName(stderr, program.c_str());
    fprintf(stderr, ": %s\n", strerror(error));
    funlockfile(stderr);
    return false;
  }
  int status = 0;
  // A child that is killed by a signal or exits nonzero counts as a failure, and no message is
  // printed here.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SameContent(const std::string &a, const std::string &b) {
  FILE *fa = fopen(a.c_str(), "rbe"), *fb = fopen(b.c_str(), "rbe");
  // Buffers of each call's own: files are compared on several threads.
  char *ba = (char *)malloc(kCompareBufferSize), *bb = (char *)malloc(kCompareBufferSize);
  // The result is false when either file fails to open or either buffer fails to allocate.
  bool same = fa && fb && ba && bb;
  while (same) {
    size_t na = fread(ba, 1, kCompareBufferSize, fa), nb = fread(bb, 1, kCompareBufferSize, fb);
    // Chunk lengths must match, so a file that is a prefix of the other differs. Equal files end
    // together on a zero-length read.
    if (na != nb || memcmp(ba, bb, na) != 0 || ferror(fa) || ferror(fb)) same = false;
    if (na == 0) break;
  }
  free(ba);
  free(bb);
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}
