// Makes hard links in every form that link and linkat take, for the test
// of the power-cut recorder. In the directory argv[1], which holds the
// file "a", the symbolic link "sym" to it and the folder "sub" with the
// file "x"; argv[2] is a file outside it. Exits 0 when every call
// succeeded, 1 when one failed, 2 when the directory cannot be used.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3 || chdir(argv[1]) != 0) return 2;
  int file = open("a", O_RDONLY | O_CLOEXEC);
  int sub = open("sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file < 0 || sub < 0) return 2;
  char proc[64];
  snprintf(proc, sizeof(proc), "/proc/self/fd/%d", file);
  bool made = link("a", "b") == 0 && link("sym", "c") == 0 &&
              linkat(AT_FDCWD, "sym", AT_FDCWD, "d", AT_SYMLINK_FOLLOW) == 0 &&
              linkat(sub, "x", AT_FDCWD, "e", 0) == 0 && linkat(AT_FDCWD, "a", sub, "f", 0) == 0 &&
              linkat(file, "", AT_FDCWD, "g", AT_EMPTY_PATH) == 0 &&
              linkat(AT_FDCWD, proc, AT_FDCWD, "h", AT_SYMLINK_FOLLOW) == 0 &&
              link(argv[2], "i") == 0;
  if (!made) perror("link");
  return made ? 0 : 1;
}
