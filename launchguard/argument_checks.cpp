#include "argument_checks.h"

#include <errno.h>
#include <string.h>

#include "fail.h"
#include "privileges.h"

// Longer arguments are suspicious: the server is not trusted to handle
// them as root.
static const size_t kLongestTrustedArgument = 256;

void CheckArguments(int argc, char **argv) {
  // Every argument is looked at, even after a drop: dropping again is harmless.
  for (int i = 1; i < argc; i++) {
    const char *argument = argv[i];
    // The server would read a configuration file that the caller names.
    if (strcmp(argument, "-config") == 0 || strcmp(argument, "-xf86config") == 0) {
      if (DropPrivileges() != 0)
        FailWithError("X unable to drop setuid privileges for alternate config", errno);
    } else if (strlen(argument) > kLongestTrustedArgument) {
      if (DropPrivileges() != 0)
        FailWithError("X unable to drop setuid privileges for suspiciously long argument", errno);
    }
  }
}
