/*
 * Builds a throwaway world for each launch guard run and reports what happened in it. RunGuard
 * opens three output files on high descriptors and forks a builder, which unshares a mount
 * namespace, mounts fresh tmpfs file systems on "/etc/X11" and "/tmp", installs the guard copy,
 * the fake server and the helper, runs the test's prepare hook, then forks a caller that sets up
 * descriptors 0 to 3, the mask and the directory and execs setpriv. The builder waits for the
 * caller, writes the socket directory description to the report file, and exits with the caller's
 * status or one of its own statuses 241 to 244. RunGuard then tells setup failures from run
 * results and parses the record the fake server wrote on descriptor 3. A probe, run once per test
 * program from SetUp, fills the static reasons that SetUp and SetuidUnavailableReason read.
 */
#include "installed_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Exit statuses of the process that builds the world, beside those of the
// run it reports.
static const int kSetupFailed = 241;  // the world could not be built
static const int kNoNamespace = 242;  // no private mount namespace here
static const int kRunKilled = 243;    // the run ended by a signal
static const int kNoDevice = 244;     // the standard input device cannot be opened here

// Output descriptors are moved this high, clear of 0 to 3.
static const int kHighFd = 10;

// Where the builder reports setup failures and the socket directory.
static int reportFd = -1;

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
[[noreturn]] static void SetupFailed(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// errno is saved first because vsnprintf may change it. The text goes to reportFd, which is set
// only in the builder, and _exit ends the process without running exit handlers or flushing stdio
// buffers inherited from the test process.
static void SetupFailed(int status, const char *format, ...) {
  int error = errno;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  dprintf(reportFd, "setup: %s: %s\n", text, strerror(error));
  _exit(status);
}

// A file that cannot be opened yields an empty string, which ParseRecord turns into a record with
// ran false.
static std::string ReadWhole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Seeks to the start first, so the read can begin at the start of the file even if the descriptor
// was read from before.
static void CopyInto(int from, const std::string &path, mode_t mode) {
  if (lseek(from, 0, SEEK_SET) < 0)
    SetupFailed(kSetupFailed, "seek before copying to %s", path.c_str());
  int to = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (to < 0) SetupFailed(kSetupFailed, "create %s", path.c_str());
  char buffer[65536];
  ssize_t got;
  while ((got = read(from, buffer, sizeof(buffer))) > 0) {
    if (write(to, buffer, (size_t)got) != got) SetupFailed(kSetupFailed, "write %s", path.c_str());
  }
  if (got < 0) SetupFailed(kSetupFailed, "read for %s", path.c_str());
  // Owner before mode: a change of owner clears the set-user-ID bit.
  if (fchown(to, 0, 0) != 0 || fchmod(to, mode) != 0)
    SetupFailed(kSetupFailed, "own %s", path.c_str());
  close(to);
}

// mkdir's mode is reduced by the builder's umask, so the final mode is set by chmod after chown.
// For example, mode 0755 ends up exactly 0755 under any umask.
void WorldDir(const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
  if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), uid, gid) != 0 ||
      chmod(path.c_str(), mode) != 0)
    SetupFailed(kSetupFailed, "directory %s", path.c_str());
}

// A short write counts as a failure, as does a failed open, chown or chmod. fchmod comes after
// fchown, so set-user-ID bits in the mode survive.
void WorldFile(const std::string &path, const std::string &content, mode_t mode, uid_t uid,
               gid_t gid) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, content.data(), content.size()) != (ssize_t)content.size() ||
      fchown(fd, uid, gid) != 0 || fchmod(fd, mode) != 0)
    SetupFailed(kSetupFailed, "file %s", path.c_str());
  close(fd);
}

void WorldMode(const std::string &path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) SetupFailed(kSetupFailed, "chmod %s", path.c_str());
}

void WorldLink(const std::string &target, const std::string &path) {
  if (symlink(target.c_str(), path.c_str()) != 0)
    SetupFailed(kSetupFailed, "link %s", path.c_str());
}

// Reads the copy that BuildWorld placed at kFakeServer, so it only works inside the world, that
// is, from GuardRun::prepare.
void WorldFakeServer(const std::string &path, mode_t mode) {
  int from = open(kFakeServer, O_RDONLY | O_CLOEXEC);
  if (from < 0) SetupFailed(kSetupFailed, "open %s", kFakeServer);
  CopyInto(from, path, mode);
  close(from);
}

// Called from prepare, after kCallerDir and the stdin node already exist, so those remain but
// nothing new can be created under "/tmp".
void WorldReadOnlyTmp() {
  if (mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    SetupFailed(kSetupFailed, "remount /tmp read-only");
}

// Opens path for the builder, on a descriptor clear of 0 to 3.
static int OpenHigh(const std::string &path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // The duplicate is the lowest free descriptor at or above 10. This keeps it clear of
  // StartCaller's dup2 calls onto 0 to 3. If fcntl fails, -1 is returned.
  int high = fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  close(fd);
  return high;
}

// Describes "/tmp/.X11-unix" as GuardOutcome::socketDir does.
static std::string DescribeSocketDir() {
  struct stat st;
  // lstat does not follow a link, so a symbolic link at that path is reported as "link" and not as
  // its target. A mode of 041777 with owner 0:0 gives "dir 1777 0:0".
  if (lstat("/tmp/.X11-unix", &st) != 0) return "missing";
  const char *kind = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "other";
  char text[64];
  snprintf(text, sizeof(text), "%s %04o %u:%u", kind, (unsigned)(st.st_mode & 07777),
           (unsigned)st.st_uid, (unsigned)st.st_gid);
  return text;
}

// Opens what the caller gets as standard input, as root before the ids
// change; -1 on failure. Terminals are opened without becoming the
// controlling terminal and without waiting for a carrier.
static int OpenStdin(StdinKind kind) {
  // Runs inside the caller before exec. O_PATH needs no permission on the node. A failed device
  // open exits with kNoDevice, which RunGuard turns into a kNoDevicePrefix error. O_NONBLOCK keeps
  // the open from waiting on a line.
  switch (kind) {
    case kStdinDeviceReference:
      return open(kStdinNode, O_PATH);
    case kStdinDeviceRead:
    case kStdinDeviceWrite: {
      int flags = (kind == kStdinDeviceRead ? O_RDONLY : O_WRONLY) | O_NOCTTY | O_NONBLOCK;
      int fd = open(kStdinNode, flags);
      if (fd < 0) SetupFailed(kNoDevice, "open %s", kStdinNode);
      return fd;
    }
    case kStdinPseudoTerminal: {
      // The other end stays open (and is inherited) so that the terminal
      // end is not hung up.
      int master = posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
      // F_DUPFD, unlike F_DUPFD_CLOEXEC, leaves close-on-exec clear, so the master survives execve
      // into the guard.
      int kept = fcntl(master, F_DUPFD, kHighFd);
      close(master);
      const char *name = kept < 0 ? nullptr : ptsname(kept);
      return name ? open(name, O_RDONLY | O_NOCTTY) : -1;
    }
    default:
      return open("/dev/null", O_RDONLY);
  }
}

// The caller: sets up its descriptors, mask and directory, then starts
// the copy through setpriv. Never returns.
[[noreturn]] static void StartCaller(const GuardRun &run, int stderrFd, int recordFd) {
  // Standard output goes to "/dev/null", standard error to the stderr file, and descriptor 3 to
  // the record file, where the fake server writes.
  int out = open("/dev/null", O_WRONLY);
  if (out < 0 || dup2(out, 1) < 0 || dup2(stderrFd, 2) < 0 || dup2(recordFd, 3) < 0)
    _exit(kSetupFailed);
  // If out landed at 3 or below, it occupies a slot that was just filled or will be filled, so it
  // is not closed.
  if (out > 3) close(out);
  // Standard input last, so that no other descriptor lands on a closed 0.
  if (run.stdinKind == kStdinClosed) {
    close(0);
  } else {
    int in = OpenStdin(run.stdinKind);
    if (in < 0 || dup2(in, 0) < 0) _exit(kSetupFailed);
    if (in > 3) close(in);
  }
  umask(run.umask);
  // The caller directory is owned by the run's uid and gid, so the guard starts in a directory
  // that belongs to its caller.
  if (chdir(kCallerDir) != 0) _exit(kSetupFailed);

  // setpriv sets real and effective ids and drops supplementary groups. For example, uid 1000
  // gives "--reuid=1000".
  std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(run.uid),
                                    "--regid=" + std::to_string(run.gid), "--clear-groups"};
  // Extra options come before the program path, so setpriv reads them as options and not as the
  // command.
  for (const std::string &option : run.setprivOptions) words.push_back(option);
  if (run.denySetid) {
    // The helper needs CAP_SYS_ADMIN to install its filter without
    // no_new_privs; the set-user-ID copy it starts does not keep the
    // ambient capability.
    words.push_back("--inh-caps=+sys_admin");
    words.push_back("--ambient-caps=+sys_admin");
    // The helper precedes the copy in argv, so setpriv starts the helper with the copy and its
    // arguments as the helper's command line.
    words.push_back("/etc/X11/bin/setid_denied_exec");
  }
  words.push_back(kWrapperCopy);
  for (const std::string &arg : run.args) words.push_back(arg);

  std::vector<char *> argv;
  // The strings in words stay alive until execve, because this function never returns.
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // An empty environment in the run means the default one, so a test cannot ask for no variables
  // at all.
  std::vector<std::string> environment =
      run.environment.empty() ? CallerEnvironment() : run.environment;
  std::vector<char *> envp;
  for (std::string &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  // Reached only when execve failed.
  _exit(kSetupFailed);
}

// Builds the world in a private mount namespace, starts the caller and
// exits with the caller's exit status. Never returns.
[[noreturn]] static void BuildWorld(const GuardRun &run, int stderrFd, int recordFd) {
  // A failure here exits with kNoNamespace, which the probe turns into a skip for every test.
  if (unshare(CLONE_NEWNS) != 0) SetupFailed(kNoNamespace, "unshare a mount namespace");
  // Mounts are made private recursively, so the tmpfs mounts below do not propagate back to the
  // host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    SetupFailed(kNoNamespace, "make the mounts private");

  // The build tree may be under "/tmp": open the programs before the fresh
  // "/tmp" hides them.
  std::string program = run.program.empty() ? LAUNCHGUARD_PROGRAM : run.program;
  int guardFd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  int serverFd = open(FAKE_X_SERVER, O_RDONLY | O_CLOEXEC);
  int helperFd = open(SETID_DENIED_EXEC, O_RDONLY | O_CLOEXEC);
  if (guardFd < 0 || serverFd < 0 || helperFd < 0)
    SetupFailed(kSetupFailed, "open the built programs");

  if (mount("tmpfs", "/etc/X11", "tmpfs", 0, "mode=0755") != 0)
    SetupFailed(kSetupFailed, "mount a tmpfs on /etc/X11");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    SetupFailed(kSetupFailed, "mount a tmpfs on /tmp");
  // The copy is set-user-ID: its file system must honour that.
  struct statvfs fs;
  if (statvfs("/etc/X11", &fs) != 0) SetupFailed(kSetupFailed, "statvfs /etc/X11");
  // errno is set before the call because SetupFailed prints strerror(errno), and statvfs
  // succeeded, so errno would be stale.
  if (fs.f_flag & ST_NOSUID) {
    errno = EPERM;
    SetupFailed(kSetupFailed, "/etc/X11 is mounted nosuid");
  }

  WorldDir("/etc/X11/bin", 0755);
  // CopyInto sets owner root before the mode, so 04755 gives a set-user-ID root copy.
  CopyInto(guardFd, kWrapperCopy, run.setuidCopy ? 04755 : 0755);
  CopyInto(serverFd, kFakeServer, 0755);
  CopyInto(helperFd, "/etc/X11/bin/setid_denied_exec", 0755);
  close(guardFd);
  close(serverFd);
  close(helperFd);
  if (run.config) WorldFile("/etc/X11/launchguard.config", *run.config, 0644);
  if (run.linkTarget) WorldLink(*run.linkTarget, "/etc/X11/X");
  WorldDir(kCallerDir, 0755, run.uid, run.gid);
  bool needsNode = run.stdinKind == kStdinDeviceReference || run.stdinKind == kStdinDeviceRead ||
                   run.stdinKind == kStdinDeviceWrite;
  // The node is made only for the three device kinds. It is root-owned with mode 0600, so only the
  // reference kind reaches the caller regardless of the node's permissions.
  if (needsNode && mknod(kStdinNode, S_IFCHR | 0600, makedev(run.stdinMajor, run.stdinMinor)) != 0)
    SetupFailed(kSetupFailed, "mknod %s", kStdinNode);
  // Runs as root after the default world is in place, so it can replace or add files, links and
  // mounts.
  if (run.prepare) run.prepare();

  pid_t caller = fork();
  if (caller < 0) SetupFailed(kSetupFailed, "fork the caller");
  if (caller == 0) StartCaller(run, stderrFd, recordFd);
  int status = 0;
  if (waitpid(caller, &status, 0) != caller) SetupFailed(kSetupFailed, "wait for the caller");
  // Written after every caller end, including a killed one, so RunGuard sees the directory's state
  // after the run.
  dprintf(reportFd, "socket-dir=%s\n", DescribeSocketDir().c_str());
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  dprintf(reportFd, "setup: the run ended by signal %d\n", WTERMSIG(status));
  _exit(kRunKilled);
}

// Entries end with NUL; a final entry without one is still taken. A name without '=' gets an empty
// value, and unknown names are ignored. For example, "euid=0\0arg=x\0" sets euid 0 and argv {"x"}.
// std::stoul throws on a non-numeric id.
static ServerRecord ParseRecord(const std::string &data) {
  ServerRecord record;
  record.ran = !data.empty();
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    std::string entry = data.substr(start, end - start);
    start = end + 1;
    size_t equals = entry.find('=');
    std::string name = entry.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
    if (name == "ruid") record.ruid = (uid_t)std::stoul(value);
    if (name == "euid") record.euid = (uid_t)std::stoul(value);
    if (name == "suid") record.suid = (uid_t)std::stoul(value);
    if (name == "rgid") record.rgid = (gid_t)std::stoul(value);
    if (name == "egid") record.egid = (gid_t)std::stoul(value);
    if (name == "sgid") record.sgid = (gid_t)std::stoul(value);
    if (name == "umask") record.umask = value;
    if (name == "cwd") record.cwd = value;
    if (name == "exe") record.exe = value;
    if (name == "stdin") record.stdinState = value;
    if (name == "arg") record.argv.push_back(value);
    if (name == "env") record.env.push_back(value);
  }
  return record;
}

GuardOutcome RunGuard(const std::string &outputDir, const GuardRun &run) {
  GuardOutcome outcome;
  std::string stderrPath = outputDir + "/stderr";
  std::string recordPath = outputDir + "/record";
  std::string reportPath = outputDir + "/report";
  int stderrFd = OpenHigh(stderrPath, O_WRONLY | O_CREAT | O_TRUNC);
  int recordFd = OpenHigh(recordPath, O_WRONLY | O_CREAT | O_TRUNC);
  int reportHigh = OpenHigh(reportPath, O_WRONLY | O_CREAT | O_TRUNC);
  if (stderrFd < 0 || recordFd < 0 || reportHigh < 0) {
    outcome.setupError = "cannot create the output files in " + outputDir;
    return outcome;
  }

  // Flushing before fork leaves the child with empty stdio buffers.
  fflush(nullptr);
  pid_t builder = fork();
  if (builder == 0) {
    // Only the builder gets the report descriptor; in the parent reportFd stays -1.
    reportFd = reportHigh;
    BuildWorld(run, stderrFd, recordFd);
  }
  // The parent's copies are closed; the files are read back by path after the builder ends.
  close(stderrFd);
  close(recordFd);
  close(reportHigh);
  int status = 0;
  if (builder < 0 || waitpid(builder, &status, 0) != builder) {
    outcome.setupError = "cannot run the world builder";
    return outcome;
  }
  // -1 stands for a builder ended by a signal.
  int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  std::string report = ReadWhole(reportPath);
  std::istringstream lines(report);
  // Every line other than the socket-dir line is setup text, appended without separators.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("socket-dir=", 0) == 0)
      outcome.socketDir = line.substr(strlen("socket-dir="));
    else
      outcome.setupError += line;
  }
  // Statuses 241 to 244 and signals belong to the builder; any other status is the run's own. For
  // example, a refusal with status 1 reaches outcome.status as 1.
  if (exitStatus == kSetupFailed || exitStatus == kNoNamespace || exitStatus == kRunKilled ||
      exitStatus == kNoDevice || exitStatus < 0) {
    if (outcome.setupError.empty()) outcome.setupError = "world builder failed";
    if (exitStatus == kNoNamespace) outcome.setupError = "no namespace: " + outcome.setupError;
    if (exitStatus == kNoDevice) outcome.setupError = kNoDevicePrefix + outcome.setupError;
    return outcome;
  }
  outcome.status = exitStatus;
  outcome.stderrText = ReadWhole(stderrPath);
  outcome.server = ParseRecord(ReadWhole(recordPath));
  return outcome;
}

std::vector<std::string> CallerEnvironment() {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "DISPLAY=:7",
                                          "GUARD_TEST=two words"};
  // A sanitizer build of the guard reads these; glibc keeps them for a
  // set-user-ID program.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A sanitizer option is passed on only when the test process has it set.
    if (const char *value = getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// Result of the probe run, found out once per test program.
static bool probed = false;
static std::string namespaceReason;  // why worlds cannot be built here, or empty
static std::string setuidReason;     // why set-user-ID root does not take effect, or empty

// Starts the fake server itself as the set-user-ID copy, as nobody: it
// records whether it gained root.
static void Probe(const std::string &outputDir) {
  // Set first, so a failed probe is not repeated for later tests.
  probed = true;
  GuardRun run;
  run.program = FAKE_X_SERVER;
  // Uses the first test's output directory. That test's own runs then truncate the probe's files.
  GuardOutcome outcome = RunGuard(outputDir, run);
  // A setup error or a server that never ran marks worlds as unusable. A server that ran without
  // euid 0 only marks set-user-ID as unusable.
  if (!outcome.setupError.empty()) {
    namespaceReason = "cannot build a world in a private mount namespace: " + outcome.setupError;
  } else if (!outcome.server.ran) {
    namespaceReason = "the probe program did not run: status " + std::to_string(outcome.status) +
                      ", " + outcome.stderrText;
  } else if (outcome.server.euid != 0) {
    setuidReason =
        "a set-user-ID root program started by nobody does not gain root here (under user-mode "
        "emulation registered without the binfmt credentials flag, the emulator's credentials "
        "apply)";
  }
}

void InstalledGuardTest::SetUp() {
  // A skip or failed assertion here leaves dir_ empty, so TearDown removes nothing.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: private mount namespaces and a caller set with setpriv";
  struct stat st;
  if (stat("/etc/X11", &st) != 0 || !S_ISDIR(st.st_mode))
    GTEST_SKIP() << "needs the directory /etc/X11 to mount a fresh file system on";
  const char *base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/launchguard-test-XXXXXX";
  char *made = mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr) << "mkdtemp failed";
  dir_ = made;
  if (!probed) Probe(dir_);
  // Only the namespace reason skips here; tests that need set-user-ID root check with
  // REQUIRE_SETUID_ROOT.
  if (!namespaceReason.empty()) GTEST_SKIP() << namespaceReason;
}

void InstalledGuardTest::TearDown() {
  if (!dir_.empty()) {
    // Removes the test's directory with the stderr, record and report files of all its runs.
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
}

GuardOutcome InstalledGuardTest::Run(const GuardRun &run) { return RunGuard(dir_, run); }

// Runs the fake server without the set-user-ID bit and with descriptor 0 closed, and reads back
// the stdin state it recorded.
std::string InstalledGuardTest::ClosedStdinUnavailableReason() {
  GuardRun run;
  run.program = FAKE_X_SERVER;
  run.setuidCopy = false;
  run.stdinKind = kStdinClosed;
  GuardOutcome outcome = Run(run);
  if (!outcome.server.ran)
    return "the probe program did not run: " + outcome.setupError + outcome.stderrText;
  if (outcome.server.stdinState != "closed")
    return "a program started without descriptor 0 finds one open here (a user-mode emulator "
           "keeps a descriptor of its own in the free slot)";
  return "";
}

std::string SetuidUnavailableReason() {
  // Before any SetUp has probed, a reason is returned, so REQUIRE_SETUID_ROOT skips.
  return probed ? setuidReason : "the set-user-ID probe has not run";
}

void ExpectRefused(const GuardOutcome &outcome, const std::string &message) {
  // ASSERT_EQ stops the check on a setup error, so a failed world is not also reported as a wrong
  // status or output.
  ASSERT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.stderrText, message);
  EXPECT_FALSE(outcome.server.ran);
}

void ExpectServerRan(const GuardOutcome &outcome) {
  ASSERT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.stderrText, "");
  EXPECT_TRUE(outcome.server.ran);
}
