// A stand-in for the X server: records what it was started with to the
// file open on descriptor 3, so that a test can see which ids, working
// directory, mask, standard input, arguments and environment the launch guard passed on.
// Each entry is "name=value" followed by a NUL byte, so that arguments may
// hold any other byte.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

extern char **environ;

// The descriptor the test opened for the record.
static const int kRecordFd = 3;

static void Add(std::string *record, const char *name, const std::string &value) {
  record->append(name);
  record->push_back('=');
  record->append(value);
  record->push_back('\0');
}

int main(int argc, char **argv) {
  std::string record;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return 2;
  Add(&record, "ruid", std::to_string(ruid));
  Add(&record, "euid", std::to_string(euid));
  Add(&record, "suid", std::to_string(suid));
  Add(&record, "rgid", std::to_string(rgid));
  Add(&record, "egid", std::to_string(egid));
  Add(&record, "sgid", std::to_string(sgid));

  mode_t mask = umask(0);
  umask(mask);
  char octal[16];
  snprintf(octal, sizeof(octal), "%03o", (unsigned)mask);
  Add(&record, "umask", octal);

  char path[PATH_MAX];
  Add(&record, "cwd", getcwd(path, sizeof(path)) ? path : "?");
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  Add(&record, "exe", length > 0 ? std::string(path, (size_t)length) : "?");

  // Whether the server was started with a standard input at all.
  Add(&record, "stdin", fcntl(STDIN_FILENO, F_GETFD) < 0 ? "closed" : "open");
  for (int i = 0; i < argc; i++) Add(&record, "arg", argv[i]);
  for (char **entry = environ; *entry; entry++) Add(&record, "env", *entry);

  const char *data = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t written = write(kRecordFd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return 3;
    data += written;
    left -= (size_t)written;
  }
  return 0;
}
