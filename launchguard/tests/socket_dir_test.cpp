// The socket directory "/tmp/.X11-unix": made when missing, then required
// to be root's with mode 1777; an existing one is checked and never changed.
#include <string>

#include "installed_guard.h"

namespace {

class SocketDirAsNobody : public InstalledGuardTest {};

const char kOwnership[] = "X: /tmp/.X11-unix has suspicious ownership (not root:root), aborting.\n";
const char kMode[] =
    "X: /tmp/.X11-unix has suspicious mode (not 1777) or is not a directory, aborting.\n";

// Made with mode 1777 whatever the caller's mask, which the server then
// gets back.
TEST_F(SocketDirAsNobody, MadeFreshForRoot) {
  GuardRun run;
  run.uid = 0;
  run.gid = 0;
  run.umask = 077;
  GuardOutcome outcome = Run(run);
  ExpectServerRan(outcome);
  EXPECT_EQ(outcome.socketDir, "dir 1777 0:0");
  EXPECT_EQ(outcome.server.umask, "077");
}

// The directory is made while the effective group is still the caller's;
// it must still end up root's group, or no ordinary user could start the
// server after "/tmp" was cleared.
TEST_F(SocketDirAsNobody, MadeFreshForAnOrdinaryCallerBelongsToRoot) {
  REQUIRE_SETUID_ROOT();
  GuardRun run;
  run.config = "allowed_users = anybody\n";
  run.umask = 027;
  GuardOutcome outcome = Run(run);
  ExpectServerRan(outcome);
  EXPECT_EQ(outcome.socketDir, "dir 1777 0:0");
  EXPECT_EQ(outcome.server.euid, 0u);
  EXPECT_EQ(outcome.server.umask, "027");
}

TEST_F(SocketDirAsNobody, ExistingDirectoriesAreCheckedNotChanged) {
  const struct {
    const char *what;
    std::function<void()> prepare;
    std::string message;  // empty: the server runs
    std::string after;
  } cases[] = {
      {"a proper directory", [] { WorldDir("/tmp/.X11-unix", 01777); }, "", "dir 1777 0:0"},
      {"owned by an ordinary user", [] { WorldDir("/tmp/.X11-unix", 01777, kNobodyUid, 0); },
       kOwnership, "dir 1777 65534:0"},
      {"in an ordinary group", [] { WorldDir("/tmp/.X11-unix", 01777, 0, kNobodyGid); }, kOwnership,
       "dir 1777 0:65534"},
      {"mode 0777", [] { WorldDir("/tmp/.X11-unix", 0777); }, kMode, "dir 0777 0:0"},
      {"mode 1775", [] { WorldDir("/tmp/.X11-unix", 01775); }, kMode, "dir 1775 0:0"},
      {"mode 3777", [] { WorldDir("/tmp/.X11-unix", 03777); }, kMode, "dir 3777 0:0"},
      {"a link to a proper directory",
       [] {
         WorldDir("/tmp/sockets", 01777);
         WorldLink("/tmp/sockets", "/tmp/.X11-unix");
       },
       kMode, "link 0777 0:0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GuardRun run;
    run.uid = 0;
    run.gid = 0;
    run.prepare = c.prepare;
    GuardOutcome outcome = Run(run);
    if (c.message.empty())
      ExpectServerRan(outcome);
    else
      ExpectRefused(outcome, c.message);
    EXPECT_EQ(outcome.socketDir, c.after);
  }
}

TEST_F(SocketDirAsNobody, DirectoryThatCannotBeMadeIsReported) {
  GuardRun run;
  run.uid = 0;
  run.gid = 0;
  run.prepare = WorldReadOnlyTmp;
  GuardOutcome outcome = Run(run);
  ExpectRefused(outcome, "X: cannot stat /tmp/.X11-unix (No such file or directory), aborting.\n");
  EXPECT_EQ(outcome.socketDir, "missing");
}

}  // namespace
