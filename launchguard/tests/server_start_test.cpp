// The end of the run: the server starts in "/etc/X11" with the caller's
// arguments and environment unchanged, or the failed exec is reported.
#include <string>
#include <vector>

#include "installed_guard.h"

namespace {

// Shares the installed-guard fixture; these tests only look at what reaches the server at exec.
class ServerStartAsNobody : public InstalledGuardTest {};

TEST_F(ServerStartAsNobody, ArgumentsAndEnvironmentPassUnchanged) {
  GuardRun run;
  run.uid = 0;
  run.gid = 0;
  // The arguments include an empty string, an embedded newline, non-ASCII bytes and a lone "-";
  // the server's argv must equal kWrapperCopy followed by these exactly.
  run.args = {":0", "", "two words", "-nolisten", "tcp", "\xc3\xbc", "line\nbreak", "-"};
  // Entries with an empty value and with "=" inside the value are added; the environment must
  // arrive with the same entries in the same order.
  run.environment = CallerEnvironment();
  run.environment.push_back("EMPTY=");
  run.environment.push_back("NESTED=a=b");
  run.environment.push_back("LANG=C.UTF-8");
  GuardOutcome outcome = Run(run);
  ExpectServerRan(outcome);
  std::vector<std::string> argv = {kWrapperCopy};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  EXPECT_EQ(outcome.server.argv, argv);
  EXPECT_EQ(outcome.server.env, run.environment);
  EXPECT_EQ(outcome.server.cwd, "/etc/X11");
  EXPECT_EQ(outcome.server.exe, kFakeServer);
  EXPECT_EQ(outcome.server.ruid, 0u);
  EXPECT_EQ(outcome.server.euid, 0u);
}

TEST_F(ServerStartAsNobody, FailedExecIsReported) {
  GuardRun run;
  run.uid = 0;
  run.gid = 0;
  // An executable file that holds only text makes execv fail, so the guard reports the failed
  // exec.
  run.prepare = [] { WorldFile(kFakeServer, "not a program\n", 0755); };
  GuardOutcome outcome = Run(run);
  ExpectRefused(outcome, "X: exec of /etc/X11/server failed\n");
  EXPECT_EQ(outcome.socketDir, "dir 1777 0:0") << "made before the exec and left in place";
}

}  // namespace
