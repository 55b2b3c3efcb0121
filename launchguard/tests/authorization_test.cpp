// Who may start the server: the policy read from the configuration file,
// the console test on standard input, and the information options that
// callers who may not start it can still run, all through the installed
// program.
#include <iostream>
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

// True when the case cannot run here because even root cannot open its
// device (no such serial line, say); the case is then reported as skipped.
bool DeviceUnavailable(const GuardOutcome &outcome) {
  if (outcome.setupError.rfind(kNoDevicePrefix, 0) != 0) return false;
  std::cout << "[ SKIPPED CASE ] " << outcome.setupError << "\n";
  return true;
}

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
      {"console policy, serial line 4:64", "allowed_users = console\n", {kStdinDeviceRead, 4, 64}},
      {"console policy, serial line 4:65", "allowed_users = console\n", {kStdinDeviceRead, 4, 65}},
      {"console policy, a pseudo-terminal",
       "allowed_users = console\n",
       {kStdinPseudoTerminal, 0, 0}},
      {"console policy, the system console 5:1",
       "allowed_users = console\n",
       {kStdinDeviceRead, 5, 1}},
      {"a blank inside the keyword", "allowed_users = any body\n", kNull},
      {"commented out", "# allowed_users = anybody\n", kNull},
      {"a later key without =", "allowed_users = anybody\nallowed_users\n", kNull},
  };
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.what);
    GuardOutcome outcome = Run(RunFor(c));
    if (DeviceUnavailable(outcome)) continue;
    ExpectRefused(outcome, kNotAuthorized);
    EXPECT_EQ(outcome.socketDir, "missing");
  }
}

// An authorized caller's server runs as root, with the caller's real ids.
TEST_F(PolicyAsNobody, AuthorizedCallersStartTheServerAsRoot) {
  REQUIRE_SETUID_ROOT();
  const PolicyCase cases[] = {
      {"anybody", "allowed_users = anybody\n", kNull},
      {"console policy, virtual console 4:0",
       "Allowed_Users = Console\n",
       {kStdinDeviceRead, 4, 0}},
      {"console policy, virtual console 4:7", "allowed_users=console\n", {kStdinDeviceRead, 4, 7}},
      {"console policy, virtual console 4:63",
       "allowed_users = consoles\n",
       {kStdinDeviceRead, 4, 63}},
      {"the second of two lines counts", "allowed_users = rootonly\nallowed_users = anybody\n",
       kNull},
  };
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.what);
    GuardOutcome outcome = Run(RunFor(c));
    if (DeviceUnavailable(outcome)) continue;
    ExpectServerRan(outcome);
    EXPECT_EQ(outcome.server.ruid, kNobodyUid);
    EXPECT_EQ(outcome.server.euid, 0u);
    EXPECT_EQ(outcome.server.rgid, kNobodyGid);
    EXPECT_EQ(outcome.server.egid, kNobodyGid);
    EXPECT_EQ(outcome.server.argv, std::vector<std::string>{kWrapperCopy});
    EXPECT_EQ(outcome.server.env, CallerEnvironment());
  }
}

// A console's status alone proves nothing: any user can refer to a console
// node with O_PATH, which needs no permission on it, or hand over one
// opened only for writing where its mode allows that. Only a console the
// caller reads from counts.
TEST_F(PolicyAsNobody, ConsoleNotOpenForReadingIsRefused) {
  const PolicyCase cases[] = {
      {"referred to with O_PATH, 4:0", "allowed_users = console\n", {kStdinDeviceReference, 4, 0}},
      {"referred to with O_PATH, 4:7", "allowed_users = console\n", {kStdinDeviceReference, 4, 7}},
      {"referred to with O_PATH, 4:63",
       "allowed_users = console\n",
       {kStdinDeviceReference, 4, 63}},
      {"opened for writing only, 4:7", "allowed_users = console\n", {kStdinDeviceWrite, 4, 7}},
  };
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.what);
    GuardOutcome outcome = Run(RunFor(c));
    if (DeviceUnavailable(outcome)) continue;
    ExpectRefused(outcome, kNotAuthorized);
    EXPECT_EQ(outcome.socketDir, "missing");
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
