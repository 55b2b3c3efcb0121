#include "socket_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fail.h"
#include "paths.h"

// Sticky and writable by everybody, like "/tmp" itself.
static const mode_t kSocketDirMode = 01777;

// Gives a directory made just now root's user and group and the full mode.
// It was made with the effective user root but the caller's effective
// group, which the ownership check would refuse. Through a descriptor
// opened without following links, so that nothing but that directory can
// be changed. Failures are left to the checks that follow.
static void OwnNewSocketDir() {
  int fd = open(kSocketDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Owner first: a change of owner may clear mode bits.
  if (fchown(fd, 0, 0) != 0) {
    // the ownership check reports it
  }
  if (fchmod(fd, kSocketDirMode) != 0) {
    // the mode check reports it
  }
  close(fd);
}

void PrepareSocketDir() {
  mode_t previousMask = umask(0);
  // An existing directory (the usual case) makes this fail; it is never
  // changed, only checked.
  if (mkdir(kSocketDir, kSocketDirMode) == 0) OwnNewSocketDir();
  umask(previousMask);

  struct stat st;
  if (lstat(kSocketDir, &st) != 0) {
    int error = errno;
    Fail("X: cannot stat %s (%s), aborting.\n", kSocketDir, strerror(error));
  }
  if (st.st_uid != 0 || st.st_gid != 0)
    Fail("X: %s has suspicious ownership (not root:root), aborting.\n", kSocketDir);
  // The whole mode word: a link, a missing sticky bit or an extra set-id bit all fail.
  if (st.st_mode != (S_IFDIR | kSocketDirMode))
    Fail("X: %s has suspicious mode (not %o) or is not a directory, aborting.\n", kSocketDir,
         (unsigned)kSocketDirMode);
}
