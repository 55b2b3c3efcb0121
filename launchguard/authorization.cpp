#include "authorization.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Virtual consoles are major 4, minor 0 to 63; minors from 64 up on the
// same major are serial lines.
static const unsigned kConsoleMajor = 4;
static const unsigned kLastConsoleMinor = 63;

// True when standard input is a virtual console; reports a failure to read
// its status and then counts it as not being one.
static bool StdinIsVirtualConsole() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) {
    fputs("X: cannot stat stdin\n", stderr);
    return false;
  }
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == kConsoleMajor &&
         minor(st.st_rdev) <= kLastConsoleMinor;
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
