#include "authorization.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Virtual consoles are major 4, minor 0 to 63; minors from 64 up on the
// same major are serial lines.
static const unsigned kConsoleMajor = 4;
static const unsigned kLastConsoleMinor = 63;

// True when descriptor 0 is open for reading and is a terminal. A status
// alone proves nothing: anyone may open a console node with O_PATH, or
// for writing where the node allows it, and hand that over as standard
// input. A descriptor opened with O_PATH is refused outright (its access
// bits read as read-only).
static bool StdinIsReadableTerminal() {
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_PATH)) return false;
  int access = flags & O_ACCMODE;
  if (access != O_RDONLY && access != O_RDWR) return false;
  return isatty(STDIN_FILENO) == 1;
}

// True when standard input is a virtual console that the caller reads
// from; reports a failure to read its status and then counts it as not
// being one.
static bool StdinIsVirtualConsole() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) {
    fputs("X: cannot stat stdin\n", stderr);
    return false;
  }
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kConsoleMajor ||
      minor(st.st_rdev) > kLastConsoleMinor)
    return false;
  return StdinIsReadableTerminal();
}

bool IsAuthorized(Policy policy) {
  switch (policy) {
    case kConsole:
      if (getuid() == 0) return true;
      return StdinIsVirtualConsole();
    case kAnybody:
      return true;
    case kRootOnly:
    default:
      return getuid() == 0;
  }
}
