// Arguments that make the server run without root privileges, and the
// privilege drop itself: permanent, and fatal when it fails.
#include <string>
#include <vector>

#include "installed_guard.h"

namespace {

class ArgumentPrivilegesAsNobody : public InstalledGuardTest {};

const char kAnybody[] = "allowed_users = anybody\n";

struct PrivilegeCase {
  std::vector<std::string> args;
  uid_t serverUid;  // the server's effective (and saved) user id
};

// An admitted ordinary caller; the server runs as root unless an argument
// drops privileges, and arguments reach it unchanged either way.
TEST_F(ArgumentPrivilegesAsNobody, ArgumentsThatDropPrivileges) {
  REQUIRE_SETUID_ROOT();
  const std::string long256(256, 'a');
  const std::string long257(257, 'a');
  const PrivilegeCase cases[] = {
      {{}, 0},
      {{":1", "vt7", "-nolisten", "tcp"}, 0},
      {{"-config", "my.conf"}, kNobodyUid},
      {{"-xf86config", "my.conf"}, kNobodyUid},
      {{":1", "-nolisten", "tcp", "-config", "my.conf"}, kNobodyUid},
      {{"-xf86config"}, kNobodyUid},
      {{"-configx"}, 0},
      {{"-CONFIG", "my.conf"}, 0},
      {{"--config=my.conf"}, 0},
      {{long256}, 0},
      {{":1", long257}, kNobodyUid},
      {{"-config", "a", long257, "-xf86config", "b"}, kNobodyUid},
  };
  for (const PrivilegeCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    GuardRun run;
    run.config = kAnybody;
    run.args = c.args;
    GuardOutcome outcome = Run(run);
    ExpectServerRan(outcome);
    const ServerRecord &server = outcome.server;
    EXPECT_EQ(server.ruid, kNobodyUid);
    EXPECT_EQ(server.euid, c.serverUid);
    EXPECT_EQ(server.suid, c.serverUid);
    EXPECT_EQ(server.rgid, kNobodyGid);
    EXPECT_EQ(server.egid, kNobodyGid);
    EXPECT_EQ(server.cwd, "/etc/X11");
    std::vector<std::string> argv = {kWrapperCopy};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(server.argv, argv);
  }
}

// Started without the capabilities to set user and group ids (a reduced
// bounding set), root cannot move its saved id with setuid: the drop must
// still leave no way back to root.
TEST_F(ArgumentPrivilegesAsNobody, DropsStickWithoutTheSetidCapabilities) {
  REQUIRE_SETUID_ROOT();
  const struct {
    std::optional<std::string> config;
    std::vector<std::string> args;
  } cases[] = {
      {kAnybody, {"-config", "my.conf"}},
      {kAnybody, {std::string(300, 'b')}},
      {std::nullopt, {"-version"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    GuardRun run;
    run.config = c.config;
    run.args = c.args;
    run.setprivOptions = {"--bounding-set=-setuid,-setgid"};
    GuardOutcome outcome = Run(run);
    ExpectServerRan(outcome);
    EXPECT_EQ(outcome.server.euid, kNobodyUid);
    EXPECT_EQ(outcome.server.suid, kNobodyUid);
  }
}

// When setresgid and setresuid fail, nothing is executed.
TEST_F(ArgumentPrivilegesAsNobody, FailuresToDropAreFatal) {
  REQUIRE_SETUID_ROOT();
  const struct {
    std::optional<std::string> config;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {std::nullopt, {"-version"}, "X unable to drop setuid privileges: Operation not permitted\n"},
      {kAnybody,
       {"-config", "my.conf"},
       "X unable to drop setuid privileges for alternate config: Operation not permitted\n"},
      {kAnybody,
       {std::string(257, 'c')},
       "X unable to drop setuid privileges for suspiciously long argument: Operation not "
       "permitted\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    GuardRun run;
    run.config = c.config;
    run.args = c.args;
    run.denySetid = true;
    GuardOutcome outcome = Run(run);
    if (outcome.status == 77) GTEST_SKIP() << "no seccomp filter here: " << outcome.stderrText;
    ExpectRefused(outcome, c.message);
  }
}

}  // namespace
