// Who may start the server: the policy read from the configuration file,
// the console test on standard input, and the information options that
// callers who may not start it can still run, all through the installed
// program.
#include <string>
#include <vector>

#include "installed_guard.h"

namespace {

const char kNotAuthorized[] = "X: user not authorized to run the X server, aborting.\n";

class PolicyAsNobody : public InstalledGuardTest {};
class InformationOptionsAsNobody : public InstalledGuardTest {};

// How a case sets the caller's standard input.
struct Stdin {
  StdinKind kind;
  unsigned major;
  unsigned minor;
};
const Stdin kNull = {kStdinNull, 0, 0};

struct PolicyCase {
  const char *what;
  std::optional<std::string> config;
  Stdin stdinSpec;
};

GuardRun RunFor(const PolicyCase &c) {
  GuardRun run;
  run.config = c.config;
  run.stdinKind = c.stdinSpec.kind;
  run.stdinMajor = c.stdinSpec.major;
  run.stdinMinor = c.stdinSpec.minor;
  return run;
}

// Refused before anything else happens: no server, no socket directory.
TEST_F(PolicyAsNobody, UnauthorizedCallersAreRefused) {
  const PolicyCase cases[] = {
      {"no configuration file", std::nullopt, kNull},
      {"root only", "allowed_users = rootonly\n", kNull},
      {"console policy, /dev/null", "allowed_users = console\n", kNull},
      {"console policy, serial line 4:64", "allowed_users = console\n", {kStdinDevice, 4, 64}},
      {"console policy, serial line 4:127", "allowed_users = console\n", {kStdinDevice, 4, 127}},
      {"console policy, pseudo-terminal 136:0",
       "allowed_users = console\n",
       {kStdinDevice, 136, 0}},
      {"console policy, the system console 5:1", "allowed_users = console\n", {kStdinDevice, 5, 1}},
      {"a blank inside the keyword", "allowed_users = any body\n", kNull},
      {"commented out", "# allowed_users = anybody\n", kNull},
      {"a later key without =", "allowed_users = anybody\nallowed_users\n", kNull},
  };
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.what);
    GuardOutcome outcome = Run(RunFor(c));
    ExpectRefused(outcome, kNotAuthorized);
    EXPECT_EQ(outcome.socketDir, "missing");
  }
}

// An authorized caller's server runs as root, with the caller's real ids.
TEST_F(PolicyAsNobody, AuthorizedCallersStartTheServerAsRoot) {
  REQUIRE_SETUID_ROOT();
  const PolicyCase cases[] = {
      {"anybody", "allowed_users = anybody\n", kNull},
      {"console policy, virtual console 4:0", "Allowed_Users = Console\n", {kStdinDevice, 4, 0}},
      {"console policy, virtual console 4:7", "allowed_users=console\n", {kStdinDevice, 4, 7}},
      {"console policy, virtual console 4:63", "allowed_users = consoles\n", {kStdinDevice, 4, 63}},
      {"the second of two lines counts", "allowed_users = rootonly\nallowed_users = anybody\n",
       kNull},
  };
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.what);
    GuardOutcome outcome = Run(RunFor(c));
    ExpectServerRan(outcome);
    EXPECT_EQ(outcome.server.ruid, kNobodyUid);
    EXPECT_EQ(outcome.server.euid, 0u);
    EXPECT_EQ(outcome.server.rgid, kNobodyGid);
    EXPECT_EQ(outcome.server.egid, kNobodyGid);
    EXPECT_EQ(outcome.server.argv, std::vector<std::string>{kWrapperCopy});
    EXPECT_EQ(outcome.server.env, CallerEnvironment());
  }
}

TEST_F(PolicyAsNobody, RootIsAuthorizedUnderEveryPolicy) {
  const PolicyCase cases[] = {
      {"no configuration file", std::nullopt, kNull},
      {"root only", "allowed_users = rootonly\n", kNull},
      {"console policy, /dev/null", "allowed_users = console\n", kNull},
      {"console policy, no standard input", "allowed_users = console\n", {kStdinClosed, 0, 0}},
      {"anybody", "allowed_users = anybody\n", kNull},
  };
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.what);
    GuardRun run = RunFor(c);
    run.uid = 0;
    run.gid = 0;
    GuardOutcome outcome = Run(run);
    ExpectServerRan(outcome);
    EXPECT_EQ(outcome.server.ruid, 0u);
    EXPECT_EQ(outcome.server.euid, 0u);
  }
}

// The C library gives a set-user-ID program a descriptor 0 when it has
// none, so a status that cannot be read is shown with a copy that lacks
// the set-user-ID bit.
TEST_F(PolicyAsNobody, StdinWithoutStatusIsReportedAndNotAuthorized) {
  std::string reason = ClosedStdinUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;

  GuardRun run;
  run.config = "allowed_users = console\n";
  run.stdinKind = kStdinClosed;
  run.setuidCopy = false;
  ExpectRefused(Run(run), std::string("X: cannot stat stdin\n") + kNotAuthorized);

  run.args = {"-version"};
  GuardOutcome outcome = Run(run);
  ASSERT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.stderrText, "X: cannot stat stdin\n");
  EXPECT_TRUE(outcome.server.ran);
}

// A caller who may not start the server runs it for one information option
// without privileges, in the caller's own working directory.
TEST_F(InformationOptionsAsNobody, RunTheServerWithTheCallersIdsAndDirectory) {
  for (const char *option :
       {"-help", "-showconfig", "-version", "-showDefaultModulePath", "-showDefaultLibPath"}) {
    SCOPED_TRACE(option);
    GuardRun run;
    run.args = {option};
    GuardOutcome outcome = Run(run);
    ExpectServerRan(outcome);
    const ServerRecord &server = outcome.server;
    EXPECT_EQ(server.ruid, kNobodyUid);
    EXPECT_EQ(server.euid, kNobodyUid);
    EXPECT_EQ(server.suid, kNobodyUid);
    EXPECT_EQ(server.rgid, kNobodyGid);
    EXPECT_EQ(server.egid, kNobodyGid);
    EXPECT_EQ(server.sgid, kNobodyGid);
    EXPECT_EQ(server.cwd, kCallerDir);
    EXPECT_EQ(server.exe, kFakeServer);
    EXPECT_EQ(server.argv, (std::vector<std::string>{kWrapperCopy, option}));
    EXPECT_EQ(server.env, CallerEnvironment());
    EXPECT_EQ(outcome.socketDir, "missing") << "nothing past the decision runs";
  }
}

TEST_F(InformationOptionsAsNobody, AnyOtherCommandLineIsRefused) {
  const std::vector<std::string> commandLines[] = {
      {},           {"-version", "-help"}, {"-version", ""}, {":1", "-version"},
      {"-Version"}, {"--version"},         {"-version "},    {"-config", "x"},
  };
  for (const std::vector<std::string> &args : commandLines) {
    SCOPED_TRACE(testing::PrintToString(args));
    GuardRun run;
    run.args = args;
    ExpectRefused(Run(run), kNotAuthorized);
  }
}

TEST_F(InformationOptionsAsNobody, FailedExecIsReported) {
  GuardRun run;
  run.args = {"-version"};
  run.prepare = [] { WorldFile(kFakeServer, "not a program\n", 0755); };
  ExpectRefused(Run(run), "X: unprivileged exec of /etc/X11/server failed, aborting.\n");
}

// The server path is the link's text, executed from the working directory
// the caller left: a relative target names a file in the caller's
// directory here, not beside the link.
TEST_F(InformationOptionsAsNobody, RelativeTargetIsResolvedFromTheCallersDirectory) {
  GuardRun run;
  run.args = {"-version"};
  run.linkTarget = "server";
  run.prepare = [] { WorldFakeServer(std::string(kCallerDir) + "/server", 0755); };
  GuardOutcome outcome = Run(run);
  ExpectServerRan(outcome);
  EXPECT_EQ(outcome.server.exe, std::string(kCallerDir) + "/server");
}

}  // namespace
