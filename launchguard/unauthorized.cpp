#include "unauthorized.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"
#include "privileges.h"

// Options that only print information and start no server.
static const char *const kInformationOptions[] = {
    "-help", "-showconfig", "-version", "-showDefaultModulePath", "-showDefaultLibPath",
};

static bool IsInformationOption(const char *argument) {
  for (const char *option : kInformationOptions) {
    if (strcmp(argument, option) == 0) return true;
  }
  return false;
}

void RunUnauthorized(int argc, char **argv, const char *serverPath) {
  if (argc != 2 || !IsInformationOption(argv[1]))
    Fail("X: user not authorized to run the X server, aborting.\n");

  if (DropPrivileges() != 0) FailWithError("X unable to drop setuid privileges", errno);
  // The caller's own working directory is kept: this is the caller's run.
  execv(serverPath, argv);
  Fail("X: unprivileged exec of %s failed, aborting.\n", serverPath);
}
