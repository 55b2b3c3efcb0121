#include "server_link.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fail.h"
#include "paths.h"

// Where the wrapper itself gets installed: a link to one of these would
// make the wrapper execute itself.
static const char *const kWrapperPaths[] = {"/usr/bin/X11/X", "/usr/X11R6/bin/X", "/usr/bin/X"};

void CheckServerLink(char *serverPath) {
  struct stat st;
  if (lstat(kServerLink, &st) != 0) {
    int error = errno;
    Fail("X: cannot stat %s (%s), aborting.\n", kServerLink, strerror(error));
  }

  ssize_t length = readlink(kServerLink, serverPath, kServerPathSize);
  if (length < 0) {
    int error = errno;
    Fail("X: cannot read %s symbolic link (%s), aborting.\n", kServerLink, strerror(error));
  }
  // A target that fills the whole buffer may have been cut short, and a
  // shortened path names some other file: refuse it rather than run that.
  if (length >= kServerPathSize)
    Fail("X: cannot read %s symbolic link (%s), aborting.\n", kServerLink, strerror(ENAMETOOLONG));
  serverPath[length] = '\0';

  for (const char *wrapper : kWrapperPaths) {
    if (strcmp(serverPath, wrapper) == 0)
      Fail("X: %s points back to X wrapper executable, aborting.\n", kServerLink);
  }

  // With the real ids: what the caller may execute, not what root may.
  if (access(kServerLink, X_OK) != 0) Fail("%s is not executable\n", kServerLink);
}
