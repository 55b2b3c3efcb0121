#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/run_log.h"

void TempDirTest::SetUp() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/updater-test-XXXXXX";
  char *made = mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr) << "mkdtemp failed";
  dir_ = made;
  // The canonical path, as the kernel reports a working directory: TMPDIR
  // may end in a slash, double one or lead through a symbolic link.
  char *canonical = realpath(made, nullptr);
  ASSERT_NE(canonical, nullptr) << "realpath failed for " << dir_;
  dir_ = canonical;
  free(canonical);
  // Tests that run as the unprivileged user work in here too.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  RunLog::Instance().Open(dir_.c_str(), "test.log", nullptr, false);
}

void TempDirTest::TearDown() {
  RunLog::Instance().Close();
  if (!dir_.empty()) {
    std::string command = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
}

std::string TempDirTest::Path(const std::string &name) const { return dir_ + "/" + name; }

std::string TempDirTest::LogText() {
  RunLog::Instance().Close();
  std::string text = ReadFile(Path("test.log"));
  RunLog::Instance().Open(dir_.c_str(), "test.log", nullptr, false);
  return text;
}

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

std::vector<char> WritableCopy(const std::string &path) {
  return std::vector<char>(path.c_str(), path.c_str() + path.size() + 1);
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

int RunInChild(const std::function<int()> &body, bool asNobody) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (asNobody) {
      if (setgroups(0, nullptr) != 0 || setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
          setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)
        _exit(120);
    }
    int status = body();
    RunLog::Instance().Close();
    _exit(status);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunProgram(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &environment, const std::string &stderrPath,
               const std::string &workingDir) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const std::string &change : environment) {
      size_t equals = change.find('=');
      if (equals == std::string::npos)
        unsetenv(change.c_str());
      else
        setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
    }
    if (!stderrPath.empty()) {
      int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
      close(fd);
    }
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(125);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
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
           ": a directory above it is closed to others (set TMPDIR elsewhere)";
  return "cannot find out whether the unprivileged user can reach " + path;
}

static void SnapshotInto(const std::string &root, const std::string &relative,
                         std::map<std::string, std::string> *tree) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR *dir = opendir(path.c_str());
  if (!dir) return;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = relative.empty() ? name : relative + "/" + name;
    std::string full = root + "/" + child;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    char mode[16];
    snprintf(mode, sizeof(mode), "%07o", (unsigned)st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      (*tree)[child] = std::string("dir ") + mode;
      SnapshotInto(root, child, tree);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof(target));
      (*tree)[child] = std::string("link ") + mode + " -> " + std::string(target, n > 0 ? n : 0);
    } else if (S_ISREG(st.st_mode)) {
      (*tree)[child] = std::string("file ") + mode + " " + ReadFile(full);
    } else {
      (*tree)[child] = std::string("other ") + mode;
    }
  }
  closedir(dir);
}

std::map<std::string, std::string> TreeSnapshot(const std::string &dir) {
  std::map<std::string, std::string> tree;
  SnapshotInto(dir, "", &tree);
  return tree;
}

std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = (char)(seed >> 16);
  }
  return bytes;
}

std::string EditedBytes(const std::string &old) {
  std::string edited = old;
  for (size_t i = 0; i < edited.size(); i += 997) edited[i] = (char)(edited[i] ^ 0x5a);
  if (edited.size() > 2000) edited = edited.substr(1000) + edited.substr(0, 1000);
  return edited + "appended tail";
}

std::map<std::string, std::string> TreeWithout(std::map<std::string, std::string> tree,
                                               const std::vector<std::string> &paths) {
  for (auto it = tree.begin(); it != tree.end();) {
    bool drop = false;
    for (const std::string &path : paths)
      drop = drop || it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0;
    it = drop ? tree.erase(it) : std::next(it);
  }
  return tree;
}

std::string LongRelativePath(const std::string &base, size_t length) {
  std::string path;
  for (;;) {
    std::string separator = path.empty() ? "" : "/";
    size_t room = length - path.size() - separator.size();
    if (room <= 200) return path + separator + std::string(room, 'n');
    // What is left after this component must hold "/" and one character.
    path += separator + std::string(room >= 202 ? 200 : 100, 'd');
    if (mkdir((base + "/" + path).c_str(), 0755) != 0) {
      EXPECT_EQ(errno, EEXIST) << path;
    }
  }
}
