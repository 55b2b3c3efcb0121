// Program entry of launchguard, installed set-user-ID root as the X
// server's command: decides whether the caller may start the server, checks
// the server link and the socket directory, and becomes the server.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "argument_checks.h"
#include "authorization.h"
#include "fail.h"
#include "paths.h"
#include "policy.h"
#include "server_link.h"
#include "socket_dir.h"
#include "unauthorized.h"

int main(int argc, char **argv) {
  Policy policy = ReadPolicy(kConfigPath);

  // The link's target text: the program that gets executed.
  char serverPath[kServerPathSize];
  CheckServerLink(serverPath);

  if (!IsAuthorized(policy)) RunUnauthorized(argc, argv, serverPath);

  PrepareSocketDir();
  CheckArguments(argc, argv);

  // The effective user is root already unless an argument dropped
  // privileges; after such a drop this fails and changes nothing.
  if (seteuid(0) != 0) {
    // ignored on purpose
  }

  if (chdir(kServerDir) != 0) {
    int error = errno;
    Fail("X: cannot chdir() to %s (%s), aborting.\n", kServerDir, strerror(error));
  }
  execv(serverPath, argv);
  Fail("X: exec of %s failed\n", serverPath);
}
