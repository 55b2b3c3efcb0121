// The server link "/etc/X11/X": read without following it, its target text
// checked, and what it leads to checked for the caller's execute right.
#include <string>
#include <vector>

#include "installed_guard.h"

namespace {

class ServerLinkAsNobody : public InstalledGuardTest {};

const char kNotExecutable[] = "/etc/X11/X is not executable\n";
const char kPointsBack[] = "X: /etc/X11/X points back to X wrapper executable, aborting.\n";

// A target of exactly length characters that names the fake server:
// "/etc/X11", then "/." repeated, then a slash or two and "server".
std::string TargetOfLength(size_t length) {
  const std::string head = "/etc/X11";
  const std::string tail = (length % 2 == 1) ? "/server" : "//server";
  std::string target = head;
  while (target.size() + tail.size() < length) target += "/.";
  return target + tail;
}

struct LinkCase {
  const char *what;
  std::optional<std::string> linkTarget;
  std::function<void()> prepare;
  std::string message;
};

// Every failure of the link checks ends the run before the socket
// directory is made. The caller is root, whom every policy admits.
TEST_F(ServerLinkAsNobody, LinkFailures) {
  ASSERT_EQ(TargetOfLength(1024).size(), 1024u);
  const LinkCase cases[] = {
      {"no link", std::nullopt, nullptr,
       "X: cannot stat /etc/X11/X (No such file or directory), aborting.\n"},
      {"a regular file in place of the link", std::nullopt,
       [] { WorldFakeServer("/etc/X11/X", 0755); },
       "X: cannot read /etc/X11/X symbolic link (Invalid argument), aborting.\n"},
      {"a target that fills the 1024-byte buffer", TargetOfLength(1024), nullptr,
       "X: cannot read /etc/X11/X symbolic link (File name too long), aborting.\n"},
      {"back to /usr/bin/X11/X", std::string("/usr/bin/X11/X"), nullptr, kPointsBack},
      {"back to /usr/X11R6/bin/X", std::string("/usr/X11R6/bin/X"), nullptr, kPointsBack},
      {"back to /usr/bin/X", std::string("/usr/bin/X"), nullptr, kPointsBack},
      {"a dangling link", std::string("/etc/X11/no-such-server"), nullptr, kNotExecutable},
      {"a server without execute bits", std::string(kFakeServer),
       [] { WorldMode(kFakeServer, 0644); }, kNotExecutable},
  };
  for (const LinkCase &c : cases) {
    SCOPED_TRACE(c.what);
    GuardRun run;
    run.uid = 0;
    run.gid = 0;
    run.linkTarget = c.linkTarget;
    run.prepare = c.prepare;
    GuardOutcome outcome = Run(run);
    ExpectRefused(outcome, c.message);
    EXPECT_EQ(outcome.socketDir, "missing");
  }
}

// The execute test uses the caller's real ids, not root's: a server that
// only root may execute is refused to an admitted ordinary caller.
TEST_F(ServerLinkAsNobody, ExecuteRightIsTheCallers) {
  REQUIRE_SETUID_ROOT();
  GuardRun run;
  run.config = "allowed_users = anybody\n";
  run.prepare = [] { WorldMode(kFakeServer, 0700); };
  ExpectRefused(Run(run), kNotExecutable);

  run.uid = 0;
  run.gid = 0;
  ExpectServerRan(Run(run));
}

// Targets the checks let through: the server path is the target text,
// executed from "/etc/X11".
TEST_F(ServerLinkAsNobody, TargetsThatAreExecuted) {
  const struct {
    const char *what;
    std::string target;
  } cases[] = {
      {"relative, resolved from /etc/X11", "server"},
      {"relative with ./", "./server"},
      {"absolute through other path text", "/etc/X11/bin/../server"},
      {"1023 characters, the longest that fits", TargetOfLength(1023)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GuardRun run;
    run.uid = 0;
    run.gid = 0;
    run.linkTarget = c.target;
    GuardOutcome outcome = Run(run);
    ExpectServerRan(outcome);
    EXPECT_EQ(outcome.server.exe, kFakeServer);
    EXPECT_EQ(outcome.server.cwd, "/etc/X11");
  }
}

}  // namespace
