#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

void TempDirTest::SetUp() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/dirscribe-test-XXXXXX";
  char *made = mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr) << "mkdtemp failed";
  dir_ = made;
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
}

void TempDirTest::TearDown() {
  if (!dir_.empty()) {
    std::string command = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
}

std::string TempDirTest::Path(const std::string &name) const { return dir_ + "/" + name; }

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ASSERT_FALSE(out.fail()) << "cannot write " << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

Launch In(const std::string &dir) {
  Launch launch;
  launch.workingDir = dir;
  return launch;
}

static std::string ReadStream(FILE *stream) {
  std::string text;
  rewind(stream);
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), stream)) > 0) text.append(chunk, got);
  fclose(stream);
  return text;
}

static bool DropToNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobodyGid, kNobodyGid, kNobodyGid) == 0 &&
         setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0;
}

Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const Launch &launch) {
  // Unnamed files hold what the program writes; they are opened before
  // the fork, so an unprivileged child can write them too.
  FILE *out = tmpfile(), *err = tmpfile();
  if (!out || !err) {
    if (out) fclose(out);
    if (err) fclose(err);
    return {-1, "", "cannot make capture files"};
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The documents expected by the tests declare UTF-8: start from that
    // locale whatever the caller's is; a test may set its own.
    setenv("LC_ALL", "C.UTF-8", 1);
    for (const std::string &change : launch.environment) {
      size_t equals = change.find('=');
      if (equals == std::string::npos)
        unsetenv(change.c_str());
      else
        setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
    }
    int outFd = fileno(out);
    if (!launch.stdoutPath.empty()) outFd = open(launch.stdoutPath.c_str(), O_WRONLY);
    if (outFd < 0 || dup2(outFd, 1) < 0 || dup2(fileno(err), 2) < 0) _exit(126);
    if (!launch.workingDir.empty() && chdir(launch.workingDir.c_str()) != 0) _exit(125);
    if (launch.asNobody && !DropToNobody()) _exit(124);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  bool exited = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
  Outcome outcome{exited ? WEXITSTATUS(status) : -1, ReadStream(out), ReadStream(err)};
  return outcome;
}

Outcome RunDirscribe(const std::vector<std::string> &args, const Launch &launch) {
  return RunProgram(DIRSCRIBE_PROGRAM, args, launch);
}

std::string Banner() {
  // Help is the one run that lists nothing; its banner ends where the
  // usage text begins.
  std::string help = RunDirscribe({"-h"}).err;
  return help.substr(0, help.find("\nUsage: "));
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string DocumentHead(const std::string &codeset) {
  return "<?xml version=\"1.0\" encoding=\"" + codeset +
         "\"?>\n"
         "<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
         "<folder-listing version=\"1.0\">\n";
}

std::string Document(const std::vector<std::string> &lines, const std::string &codeset) {
  std::string document = DocumentHead(codeset);
  for (const std::string &line : lines) document += line + "\n";
  return document + "</folder-listing>\n";
}

std::vector<std::string> SortedEntries(const std::string &document) {
  std::vector<std::string> entries;
  for (const std::string &line : Lines(document))
    if (line.rfind("  <file ", 0) == 0 || line.rfind("  <folder ", 0) == 0) entries.push_back(line);
  std::sort(entries.begin(), entries.end());
  return entries;
}

int RunInChild(const std::function<int()> &body, bool asNobody) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (asNobody && !DropToNobody()) _exit(120);
    int status = body();
    fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string WhyNobodyCannotReach(const std::string &path) {
  int status = RunInChild(
      [&] {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? 0 : errno == EACCES ? 1 : 2;
      },
      true);
  if (status == 0) return "";
  if (status == 1)
    return "the unprivileged user cannot reach " + path +
           ": a directory above it is closed to others";
  return "cannot find out whether the unprivileged user can reach " + path;
}

std::string XmllintPath() {
  for (const char *candidate : {"/usr/bin/xmllint", "/usr/local/bin/xmllint", "/bin/xmllint"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "";
}
