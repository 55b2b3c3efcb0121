// Program entry of dirscribe: parses the options, lists the path on
// standard output and turns the result into the exit status.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "dirscribe.h"

static const char kBanner[] =
    "dirscribe 1.0, writes OBEX folder-listing documents\n"
    "This program comes with no warranty of any kind, to the extent permitted by law.\n";

static void print_help() {
  fputs(kBanner, stderr);
  // The fixed name, whatever name the program was started under.
  fprintf(stderr, "\nUsage: %s [<options>]\n", "dirscribe");
  fputs("\nOptions:\n", stderr);
  fputs(" -P  show parent folder indicator\n", stderr);
  fputs(" -H  also list hidden files/directories\n", stderr);
  fputs(" -t  show time attributes\n", stderr);
  fputs(" -p  show permission attributes\n", stderr);
  fputs(" -o  show file owner attribute\n", stderr);
  fputs(" -g  show file group attribute\n", stderr);
  fputs(" -h  this help message\n", stderr);
  fputs("\nArguments:\n", stderr);
  fputs(" <path>  the folder or file to list; the current folder when none is given\n", stderr);
}

int main(int argc, char **argv) {
  uint8_t flags = 0;
  int option;
  while ((option = getopt(argc, argv, "PHtpogh")) != -1) {
    switch (option) {
      case 'P':
        flags |= LIST_PARENT;
        break;
      case 'H':
        flags |= LIST_HIDDEN;
        break;
      case 't':
        flags |= LIST_TIMES;
        break;
      case 'p':
        flags |= LIST_PERMS;
        break;
      case 'o':
        flags |= LIST_OWNER;
        break;
      case 'g':
        flags |= LIST_GROUP;
        break;
      case 'h':
        print_help();
        return 0;
      default:
        break;  // getopt has reported the unknown letter; it changes nothing
    }
  }
  const char *path = optind < argc ? argv[optind] : ".";

  fputs(kBanner, stderr);
  // The document declares the character set of the user's locale.
  setlocale(LC_ALL, "");
  int result = dirscribe(stdout, path, flags);
  if (result < 0) {
    fprintf(stderr, "%s\n", strerror(-result));
    return 1;
  }
  // A document that did not reach standard output whole is a failure,
  // not a listing.
  int error = 0;
  if (fflush(stdout) != 0)
    error = errno;
  else if (ferror(stdout))
    error = EIO;  // an earlier write failed and its errno is gone
  if (error != 0) {
    fprintf(stderr, "%s\n", strerror(error));
    return 1;
  }
  return 0;
}
