// qar: makes, lists, unpacks and checks update archives.
//
// Modes in the manner of tar: -c create, -t list, -x extract, -i show the
// layout and product information, -r refresh the product information,
// -k check it; -h prints the help. Messages go to standard error.
#include "qar.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "archive/archive_file.h"
#include "archive/archive_maintenance.h"
#include "archive/archive_reader.h"
#include "base/result_codes.h"

static const char kUsage[] =
    "Usage: qar -c [-j] -f ARCHIVE -I IDENTIFIER -V VERSION [-C DIR] FILE...\n"
    "       qar -t -f ARCHIVE\n"
    "       qar -x [-j] -f ARCHIVE [-C DIR]\n"
    "       qar -i -f ARCHIVE\n"
    "       qar -r -f ARCHIVE -I IDENTIFIER -V VERSION\n"
    "       qar -k -f ARCHIVE [-I ACCEPTED] -V VERSION\n"
    "       qar -h\n"
    "Makes, lists, unpacks and checks update archives.\n"
    "\n"
    "Modes:\n"
    "  -c  create ARCHIVE from the FILEs, each stored under its name as given\n"
    "      (relative, without \"..\")\n"
    "  -t  list the items in index order: mode, stored length, name\n"
    "  -x  extract every item below the current folder\n"
    "  -i  show the layout (older or newer, signatures, additional blocks) and\n"
    "      the product information\n"
    "  -r  write new product information into ARCHIVE, in place\n"
    "  -k  check the product information: the identifier must be one of\n"
    "      ACCEPTED (separated by spaces, commas or tabs; any when not given)\n"
    "      and the archive's version must not be older than VERSION\n"
    "  -h  show this help\n"
    "\n"
    "Options:\n"
    "  -f ARCHIVE     the archive file\n"
    "  -j             compress each file with bzip2 as it is stored (-c), or\n"
    "                 decompress each item as it is extracted (-x); the updater\n"
    "                 reads only compressed items\n"
    "  -I IDENTIFIER  the product identifier, shorter than 64 bytes\n"
    "  -V VERSION     the product version, shorter than 32 bytes\n"
    "  -C DIR         take the FILEs from DIR (-c), or extract into DIR (-x)\n"
    "\n"
    "Names and product information read from an archive are printed with\n"
    "their control characters escaped (\\n, \\r, \\t, or \\ooo in octal) and\n"
    "each backslash doubled.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error. -k exits\n"
    "with 20 when the archive cannot be opened, 21 when it has no product\n"
    "information, 22 when its identifier is not accepted and 23 when it is\n"
    "older than VERSION.\n";

// -r
static int RefreshMode(const char *archivePath, const ProductInfo *info) {
  if (!IsReadableArchive(archivePath)) return kExitFailure;
  return RefreshProductInfo(archivePath, info) == 0 ? kExitOk : kExitFailure;
}

// -k
static int CheckMode(const char *archivePath, const char *accepted, const char *version) {
  ArchiveReader archiveReader;
  if (archiveReader.Open(archivePath) != RESULT_OK)
    fprintf(stderr, "qar: %s: not a readable archive\n", archivePath);
  int rv = archiveReader.CheckOpen();
  if (rv == RESULT_OK) rv = archiveReader.VerifyProductInfo(accepted, version);
  archiveReader.Close();

  if (rv == RESULT_NO_PRODUCT_INFO)
    fprintf(stderr, "qar: %s: no readable product information\n", archivePath);
  else if (rv == RESULT_IDENTIFIER_REFUSED)
    fprintf(stderr, "qar: %s: the product identifier is not an accepted one\n", archivePath);
  else if (rv == RESULT_ARCHIVE_OLDER)
    fprintf(stderr, "qar: %s: the version is older than %s\n", archivePath, version);
  return rv;
}

// The archive path made absolute, so that it still names the same file
// after -C changes the directory. False when that does not fit.
static bool AbsolutePath(const char *path, char *absolute, size_t size) {
  if (path[0] == '/') return (size_t)snprintf(absolute, size, "%s", path) < size;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return false;
  return (size_t)snprintf(absolute, size, "%s/%s", cwd, path) < size;
}

// Whether the mode letter is one of those in the list.
static bool ModeIn(int mode, const char *modes) { return mode != 0 && strchr(modes, mode); }

int main(int argc, char **argv) {
  int mode = 0;
  bool help = false, compress = false;
  const char *archivePath = nullptr, *identifier = nullptr, *version = nullptr;
  const char *directory = nullptr;

  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, ":ctxirkhjf:I:V:C:")) != -1) {
    switch (option) {
      case 'c':
      case 't':
      case 'x':
      case 'i':
      case 'r':
      case 'k':
        if (mode != 0 && mode != option)
          return UsageError("qar", nullptr, "choose one mode: -c, -t, -x, -i, -r or -k");
        mode = option;
        break;
      case 'h':
        help = true;
        break;
      case 'j':
        compress = true;
        break;
      case 'f':
        archivePath = optarg;
        break;
      case 'I':
        identifier = optarg;
        break;
      case 'V':
        version = optarg;
        break;
      case 'C':
        directory = optarg;
        break;
      case ':':
        return UsageError("qar", nullptr, "option -%c needs an argument", optopt);
      default:
        return UsageError("qar", nullptr, "unknown option -%c", optopt);
    }
  }
  if (help) {
    return ShowHelp(kUsage);
  }

  int fileCount = argc - optind;
  if (mode == 0) return UsageError("qar", nullptr, "choose a mode: -c, -t, -x, -i, -r or -k");
  if (!archivePath) return UsageError("qar", nullptr, "name the archive with -f ARCHIVE");
  if (mode == 'c' && fileCount == 0)
    return UsageError("qar", nullptr, "-c needs at least one FILE");
  if (mode != 'c' && fileCount > 0)
    return UsageError("qar", nullptr, "FILE arguments go only with -c");
  if (compress && !ModeIn(mode, "cx"))
    return UsageError("qar", nullptr, "-j goes only with -c or -x");
  if (directory && !ModeIn(mode, "cx"))
    return UsageError("qar", nullptr, "-C goes only with -c or -x");
  if ((identifier || version) && !ModeIn(mode, "crk"))
    return UsageError("qar", nullptr, "-I and -V go only with -c, -r or -k");
  if (ModeIn(mode, "cr") && (!identifier || !version))
    return UsageError("qar", nullptr, "-%c needs -I IDENTIFIER and -V VERSION", mode);
  if (mode == 'k' && !version) return UsageError("qar", nullptr, "-k needs -V VERSION");
  if (ModeIn(mode, "cr") && strlen(identifier) >= kProductIdentifierLimit)
    return UsageError("qar", nullptr, "the identifier must be shorter than %zu bytes",
                      kProductIdentifierLimit);
  if (ModeIn(mode, "cr") && strlen(version) >= kProductVersionLimit)
    return UsageError("qar", nullptr, "the version must be shorter than %zu bytes",
                      kProductVersionLimit);

  char absoluteArchive[PATH_MAX];
  if (ModeIn(mode, "cx")) {
    if (!AbsolutePath(archivePath, absoluteArchive, sizeof(absoluteArchive))) {
      fprintf(stderr, "qar: %s: the path is too long\n", archivePath);
      return kExitFailure;
    }
    archivePath = absoluteArchive;
    if (directory && chdir(directory) != 0) {
      int error = errno;
      fprintf(stderr, "qar: cannot enter %s: %s\n", directory, strerror(error));
      return kExitFailure;
    }
  }

  // The texts are only read; the structure holds them as a reader would.
  ProductInfo info = {const_cast<char *>(identifier), const_cast<char *>(version)};
  int status;
  switch (mode) {
    case 'c':
      status = CreateMode(archivePath, &info, compress, fileCount, argv + optind);
      break;
    case 't':
      status = ListMode(archivePath);
      break;
    case 'x':
      status = ExtractMode(archivePath, compress);
      break;
    case 'i':
      status = InfoMode(archivePath);
      break;
    case 'r':
      status = RefreshMode(archivePath, &info);
      break;
    default:
      status = CheckMode(archivePath, identifier, version);
      break;
  }
  // A listing that could not be written out is a failure as well.
  if (fflush(stdout) != 0 && status == kExitOk) {
    fprintf(stderr, "qar: cannot write to standard output\n");
    status = kExitFailure;
  }
  return status;
}
