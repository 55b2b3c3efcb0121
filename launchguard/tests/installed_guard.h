// Runs the built launch guard the way a device has it installed: a copy
// owned by root with mode 4755, in a private mount namespace with fresh
// file systems on "/etc/X11" and "/tmp", started through setpriv by a
// caller of the test's choosing, with a fake X server behind "/etc/X11/X"
// that records how it was started.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The unprivileged caller: kNobodyUid, kNobodyGid.
#include "testsupport/child_process.h"

// Paths inside the namespace.
constexpr char kWrapperCopy[] = "/etc/X11/bin/launchguard";  // the set-user-ID copy
constexpr char kFakeServer[] = "/etc/X11/server";            // the fake X server
constexpr char kCallerDir[] = "/tmp/caller";      // the caller's working directory, its own
constexpr char kStdinNode[] = "/tmp/stdin-node";  // the device node standard input refers to

// What the caller has on standard input.
enum StdinKind {
  kStdinNull,  // "/dev/null" opened for reading
  // A character device node of stdinMajor:stdinMinor, only referred to
  // (O_PATH): what any user can hand over, whatever the node's mode.
  kStdinDeviceReference,
  kStdinDeviceRead,      // the same node opened for reading
  kStdinDeviceWrite,     // the same node opened for writing only
  kStdinPseudoTerminal,  // a fresh pseudo-terminal's terminal end, opened for reading
  kStdinClosed,          // no descriptor 0 at all
};

// One start of the launch guard and the world it starts in.
struct GuardRun {
  std::vector<std::string> args;  // the arguments after the program name
  uid_t uid = kNobodyUid;         // the caller's real (and effective) ids
  gid_t gid = kNobodyGid;
  std::optional<std::string> config;  // "/etc/X11/launchguard.config"; none: no file
  // Target text of "/etc/X11/X"; none: no link at all.
  std::optional<std::string> linkTarget = std::string(kFakeServer);
  StdinKind stdinKind = kStdinNull;
  unsigned stdinMajor = 0;
  unsigned stdinMinor = 0;
  mode_t umask = 022;                       // the caller's file-creation mask
  std::vector<std::string> environment;     // the complete environment (plus sanitizer options)
  std::vector<std::string> setprivOptions;  // further options, for example a bounding set
  bool setuidCopy = true;                   // false: the copy has mode 0755
  bool denySetid = false;  // start it under a filter that makes setresuid and setresgid fail
  std::string program;     // the program installed as the copy; empty: the built launch guard
  // Further changes to the world, made as root inside the namespace just
  // before the start; use the World* helpers below, which end the run on
  // failure.
  std::function<void()> prepare;
};

// What the fake X server recorded; ran is false when it did not run.
struct ServerRecord {
  bool ran = false;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::string umask;
  std::string cwd;
  std::string exe;         // the program file that ran
  std::string stdinState;  // "open" or "closed"
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

struct GuardOutcome {
  int status = -1;  // exit status; 0 is the fake server's success
  std::string stderrText;
  ServerRecord server;
  // "/tmp/.X11-unix" after the run: "missing", or its kind, permission
  // bits and owner, as "dir 1777 0:0".
  std::string socketDir;
  std::string setupError;  // why the world could not be built, when it could not
};

// GuardOutcome::setupError begins with this when the run needed a device
// opened that the machine does not let even root open (no such console or
// serial line here).
constexpr char kNoDevicePrefix[] = "no device: ";

// Starts the launch guard in a world of its own, as the run describes; its
// standard error and the server's record go to files in outputDir.
GuardOutcome RunGuard(const std::string &outputDir, const GuardRun &run);

// Each test gets a fresh directory for the outputs of its runs. Skips when
// not root, or when private mount namespaces or "/etc/X11" are missing.
class InstalledGuardTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the launch guard in a world of its own, as the run describes.
  GuardOutcome Run(const GuardRun &run);
  // Empty when a program started without descriptor 0 finds it closed;
  // otherwise why not.
  std::string ClosedStdinUnavailableReason();

  std::string dir_;
};

// The environment a caller starts the guard with in the tests: a few
// variables of its own and the sanitizer options of the test process.
std::vector<std::string> CallerEnvironment();

// Empty when a set-user-ID root program gains root here; otherwise why not
// (under user-mode emulation without the binfmt credentials flag, the
// emulator's own credentials apply).
std::string SetuidUnavailableReason();

// Skips the current test unless the set-user-ID bit takes effect here.
#define REQUIRE_SETUID_ROOT()                        \
  do {                                               \
    std::string reason_ = SetuidUnavailableReason(); \
    if (!reason_.empty()) GTEST_SKIP() << reason_;   \
  } while (0)

// Checks that the run was refused with exactly this text on standard error,
// exit status 1, and without starting the server.
void ExpectRefused(const GuardOutcome &outcome, const std::string &message);
// Checks that the run became the fake server, with nothing on standard
// error.
void ExpectServerRan(const GuardOutcome &outcome);

// Helpers for GuardRun::prepare: each ends the run with a setup error when
// it fails.
void WorldDir(const std::string &path, mode_t mode, uid_t uid = 0, gid_t gid = 0);
void WorldFile(const std::string &path, const std::string &content, mode_t mode, uid_t uid = 0,
               gid_t gid = 0);
void WorldMode(const std::string &path, mode_t mode);
void WorldLink(const std::string &target, const std::string &path);
// Copies the fake X server to another path with the mode.
void WorldFakeServer(const std::string &path, mode_t mode);
// Remounts the fresh "/tmp" read-only.
void WorldReadOnlyTmp();
